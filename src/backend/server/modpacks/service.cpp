/*
 * Holds the ground the pack service stands on: turning a caller's JSON argument into a pack ID,
 * preparing the pack store, keeping paths inside a pack folder, and sending progress events. Most
 * pack operations run through resolvePackIDArg, then ensureModload, then the store. Event state
 * lives in a shared Core, because the detached threads that later clear an install status may
 * still run when the service is gone. Install and clone events are dropped until Startup has been
 * called. The published build installer is process-wide and has its own mutex.
 */
#include "backend/server/modpacks/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "backend/addons/config/config.h"
#include "backend/addons/config/dirs.h"
#include "backend/addons/downloader/manager.h"
#include "backend/mine/install/metainstaller/client.h"
#include "backend/mine/modload/fingerprint.h"
#include "backend/mine/modload/fsops.h"
#include "backend/mine/modload/identity.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::server::modpacks {

using namespace kx::strings;

namespace ml = kx::mine::modload;

namespace {

// Guards g_installer alone and is held only for a swap or a copy, never during an install.
std::mutex g_installerMu;
std::shared_ptr<PublishedBuildInstaller> g_installer;

}  // namespace

// Returns the installer that was registered before, so a caller can put it back later. Its last
// reference is therefore released by the caller, after the lock is gone. Passing null unregisters.
std::shared_ptr<PublishedBuildInstaller> SetPublishedBuildInstaller(std::shared_ptr<PublishedBuildInstaller> in) {
  std::lock_guard lk(g_installerMu);
  std::swap(g_installer, in);
  return in;
}

std::shared_ptr<PublishedBuildInstaller> publishedBuildInstaller() {
  std::lock_guard lk(g_installerMu);
  return g_installer;
}

// What the delayed clearing of an install status shares with the service:
// it may outlive the service by up to the delay, and is stopped with it.
struct Service::Core {
  // Guards emit; the counters are atomic and need no lock.
  std::mutex mu;
  EmitFn emit;
  // Number of the latest install status. A delayed clear compares it with its own number to see
  // whether it is still current.
  std::atomic<std::uint64_t> statusSeq{0};
  std::atomic<int> pendingClears{0};
  Context stop;
  CancelFunc cancel;
  void Emit(const std::string& event, std::string payload) {
    // The callback is copied under the lock and called outside it, so it may itself call
    // SetEmitter without a deadlock.
    EmitFn fn;
    {
      std::lock_guard lk(mu);
      fn = emit;
    }
    if (fn) fn(event, std::move(payload));
  }
};

// The core is created once and shared with the clearing threads, each of which holds its own
// reference.
Service::Service(Options opts) : opts_(std::move(opts)), core_(std::make_shared<Core>()) {
  auto [c, cancel] = WithCancel(Context::Background());
  core_->stop = c;
  core_->cancel = cancel;
  core_->emit = opts_.emit;
}

// Cancelling wakes the threads that wait to clear a status. They are not joined; their reference
// keeps the core valid until they finish.
Service::~Service() { core_->cancel(); }

void Service::Startup(const Context& ctx) {
  WindowContextHolder::Startup(ctx);
  started_ = true;
}

// The emitter is stored in the core and not in opts_, because the clearing threads have no access
// to the service.
void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(core_->mu);
  core_->emit = std::move(emit);
}

void Service::SetPicker(PickFn pick) {
  std::unique_lock lk(mu_);
  opts_.pick = std::move(pick);
}

// Counts clearing threads that have not finished yet, including those still waiting out their
// delay.
int Service::pendingStatusClears() const { return core_->pendingClears.load(); }

void Service::emit(const std::string& event, std::string payload) { core_->Emit(event, std::move(payload)); }

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

// ------------------------------------------------------------ frame

Context Service::ctxOrBackground() const { return WindowContext(); }

// Builds a new client on each call, so a changed game directory takes effect with the next
// install. A factory in the options replaces all of this.
mine::install::metainstaller::Client Service::installer() const {
  if (opts_.installer) return opts_.installer();
  mine::install::metainstaller::Options o;
  o.manager = &downloads();
  // The install ends by making sure of the game's Java runtime, which lives
  // under the game root: without one every install that reached it failed.
  o.java.gameDirectory = TrimSpace(config::Cfg().MinecraftDirectory);
  if (o.java.gameDirectory.empty())
    if (auto d = config::DefaultMinecraftDir(); d) o.java.gameDirectory = TrimSpace(*d);
  return mine::install::metainstaller::New(o);
}

// The reference points into the options or to the shared default manager; the service owns
// neither, so a manager passed in must outlive its use.
downloader::Manager& Service::downloads() const { return opts_.downloads ? *opts_.downloads : downloader::Default(); }

// Can be called before every operation: once the directory is set and the manager exists, little
// is left to do. The directory comes from the loaded config, then from config::Init, then from the
// platform default, which is written back to the config so later readers see the same root.
Status Service::ensureModload() {
  auto gameDir = [] { return TrimSpace(config::Cfg().MinecraftDirectory); };
  if (gameDir().empty()) (void)config::Init();
  if (gameDir().empty()) {
    if (auto d = config::DefaultMinecraftDir(); d && !TrimSpace(*d).empty()) {
      std::string v = TrimSpace(*d);
      config::Global().Modify([&](config::Config& c) { c.MinecraftDirectory = v; });
    }
  }
  const std::string root = gameDir();
  if (!root.empty()) (void)EnsureDir(root);
  // An existing manager is kept, so a later change of the directory does not re-initialise it
  // here.
  if (!ml::PackManager()) ml::Init(root);
  if (!ml::PackManager()) return Fail("modpack manager is nil");
  return Ok();
}

void Service::setLastPackID(std::string_view id) {
  std::string t = TrimSpace(id);
  // A blank ID is ignored, which keeps the previous one.
  if (t.empty()) return;
  std::unique_lock lk(mu_);
  lastPackID_ = std::move(t);
}

std::string Service::getLastPackID() const {
  std::shared_lock lk(mu_);
  return TrimSpace(lastPackID_);
}

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A float index truncated toward zero; values beyond the signed range
// wrap to its minimum, which every caller refuses as negative.
std::int64_t truncIndex(double f) {
  // The upper bound is 2^63, the first value too large for int64, and casting such a double is
  // undefined. Exactly -2^63 still fits, hence the strict comparison there.
  if (std::isnan(f) || f >= 9.2233720368547758e18 || f < -9.2233720368547758e18)
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(f));
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be consumed, so "12a" and "1.5" give no value instead of 12 and 1.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The index is a position in the current ml::AllPacks list, so it is valid only while that list
// keeps its order. With three packs 2 is accepted and 3 is refused.
Result<std::string> Service::resolvePackIDIndex(std::int64_t index) {
  if (index < 0) return Fail("packId index must be >= 0");
  auto packs = KX_TRY(ml::AllPacks());
  if (index < static_cast<std::int64_t>(packs.size())) {
    std::string id = TrimSpace(packs[static_cast<size_t>(index)].PackID);
    if (id.empty()) return Fail(Errorf("packId at index %d is empty", index));
    return id;
  }
  return Fail(Errorf("packId index %d out of range (packs=%d)", index, static_cast<std::int64_t>(packs.size())));
}

// Accepts a JSON string or number. A string is a pack ID or, when made of digits, possibly an
// index; a number is always an index. An unknown text ID is returned as it is, so existence is
// checked by the caller's later lookup.
Result<std::string> Service::resolvePackIDArg(const json::Raw& arg) {
  std::string_view raw = TrimSpaceView(arg.bytes);
  if (raw.empty() || raw == "null") return Fail("packId is nil");
  KX_CHECK(ensureModload());
  if (raw.front() == '"') {
    std::string text;
    KX_CHECK(json::Unmarshal(raw, text));
    text = TrimSpace(text);
    if (text.empty()) return Fail("packId is empty");
    // A pack whose real ID consists of digits wins over the index reading: "2" means the third
    // pack only if no pack is called "2". Digits too long for int64 are returned as an ID.
    if (!ml::HasPack(text) && allDigits(text))
      if (auto n = parseInt64(text)) return resolvePackIDIndex(*n);
    return text;
  }
  const char c = raw.front();
  if (c == '-' || (c >= '0' && c <= '9')) {
    // Whole numbers are parsed exactly. Only forms such as 1.0 or 2.9 go through double, where 2.9
    // becomes index 2.
    if (auto n = parseInt64(raw)) return resolvePackIDIndex(*n);
    std::string s(raw);
    char* end = nullptr;
    errno = 0;
    double f = std::strtod(s.c_str(), &end);
    // Rejects trailing characters, so "1x" is an error and not index 1.
    if (end == s.c_str() || *end != '\0') return Fail(Errorf("packId: invalid number %q", s));
    return resolvePackIDIndex(truncIndex(f));
  }
  std::string_view type = "bool";
  if (c == '[') type = "[]interface {}";
  else if (c == '{') type = "map[string]interface {}";
  return Fail(Error("packId: unsupported type " + std::string(type)));
}

// Without full, the stored pack is returned as it is. With it, the files are synced only when
// needed, and the pack is then reloaded so the caller sees the new fingerprint.
Result<ml::Pack> Service::refreshPack(const Context& ctx, const std::string& id, bool full) {
  KX_CHECK(ensureModload());
  auto p = KX_TRY(ml::GetPack(id));
  if (!full) return p;
  if (TrimSpace(p.Folder).empty()) return Fail("pack folder is empty");
  auto need = ml::NeedsFilesSync(p.Folder, &p.Modpack);
  // Only a definite "no" skips the sync. If the check itself fails, the sync runs anyway.
  if (need && !*need) return p;
  KX_CHECK(ml::SyncModsAndComputeFingerprint(ctx, p.Folder));
  return ml::RefreshPack(id);
}

// Like refreshPack with full set, but without asking whether a sync is needed.
Result<ml::Pack> Service::refreshPackFull(const Context& ctx, const std::string& id) {
  KX_CHECK(ensureModload());
  auto p = KX_TRY(ml::GetPack(id));
  if (TrimSpace(p.Folder).empty()) return Fail("pack folder is empty");
  KX_CHECK(ml::SyncModsAndComputeFingerprint(ctx, p.Folder));
  return ml::RefreshPack(id);
}

Result<Service::FolderAndMeta> Service::packFolderAndMeta(const json::Raw& arg) {
  auto id = KX_TRY(resolvePackIDArg(arg));
  // Recorded before the pack is loaded, so the ID is remembered even if the lookup below fails.
  setLastPackID(id);
  KX_CHECK(ensureModload());
  auto p = KX_TRY(ml::GetPack(id));
  std::string folder = TrimSpace(p.Folder);
  if (folder.empty()) return Fail("pack folder is empty");
  return FolderAndMeta{folder, std::move(p.Modpack), p.PackID};
}

Status Service::setPackPublishedFlag(const json::Raw& arg, bool flag) {
  auto id = KX_TRY(resolvePackIDArg(arg));
  KX_CHECK(ensureModload());
  auto p = KX_TRY(ml::GetPack(id));
  // An unchanged flag causes no write to the pack's metadata.
  if (p.Modpack.Published == flag) return Ok();
  return ml::MutatePack(id, [flag](model::Modpack& m) {
    m.Published = flag;
    return Ok();
  });
}

// ------------------------------------------------------------ helpers

std::string currentAuthorPublicIDString() {
  // Waits at most 10 seconds. A failure gives an empty string, which canEditPack treats as "may
  // not edit".
  ScopedContext c(Context::Background(), std::chrono::seconds(10));
  auto id = ml::CurrentPublicIDString(c);
  return id ? TrimSpace(*id) : std::string();
}

bool canEditPack(std::string_view currentPublicID, std::string_view author) {
  auto cur = TrimSpaceView(currentPublicID);
  auto a = TrimSpaceView(author);
  // Two blank IDs are equal as text but must not grant edit rights, so both have to be filled.
  return !cur.empty() && !a.empty() && cur == a;
}

namespace {

// Links resolved for the part of the path that exists; the rest kept.
std::string resolvedPath(const std::string& p) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : r.string();
}

// The character after the base must be a slash: for "/a/b", "/a/b/c" is inside and "/a/bc" is not.
// The root is a special case because it already ends in a slash.
bool within(std::string_view base, std::string_view target) {
  return target == base || (target.starts_with(base) && target.size() > base.size() &&
                            (base == "/" || target[base.size()] == '/'));
}

}  // namespace

// Turns a path relative to the pack into an absolute one and refuses any that leaves the folder.
// "mods/../config" becomes "config", "../x" fails, and a blank path means the folder itself. The
// absolute path returned is the one before links are resolved.
Result<SafePath> safePackPath(std::string_view packDir, std::string_view relIn) {
  std::string base = CleanPath(TrimSpace(packDir));
  std::string rel = TrimSpace(relIn);
  // One leading slash is dropped, so "/mods" means "mods" inside the pack.
  if (rel.starts_with('/')) rel.erase(0, 1);
  rel = CleanPath(rel);
  if (rel == ".") rel.clear();
  if (rel == ".." || rel.starts_with("../")) return Fail("path escapes pack folder");
  auto absBase = KX_TRY(AbsPath(base));
  auto absTarget = KX_TRY(AbsPath(JoinPath({base, rel})));
  if (!within(absBase, absTarget)) return Fail("path escapes pack folder");
  // A link inside the folder may lead anywhere: what it resolves to must
  // stay inside as well.
  if (!within(resolvedPath(absBase), resolvedPath(absTarget))) return Fail("path escapes pack folder");
  return SafePath{absTarget, rel};
}

std::int64_t dirSizeBytes(const std::string& path) {
  if (TrimSpace(path).empty()) return 0;
  std::int64_t total = 0;
  struct stat st {};
  // lstat does not follow links, so a link counts with its own size and a link back to a parent
  // cannot cause endless recursion.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_size;
  auto entries = ReadDir(path);
  // An unreadable folder counts as 0, so the total is a lower bound and not an error.
  if (!entries) return 0;
  for (const auto& e : *entries) total += dirSizeBytes(JoinPath({path, e.name}));
  return total;
}

Status copyFile(const std::string& src, const std::string& dst) {
  KX_CHECK(MkdirAll(DirName(dst), 0755));
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(PathError("open", src, errno));
  // An existing destination is emptied first, so nothing of a longer old file remains behind the
  // copy.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return Fail(PathError("open", dst, errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (errno == EINTR) continue;
      return Fail(PathError("read", src, errno));
    }
    if (n == 0) break;
    KX_CHECK(WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), dst));
  }
  // Closed by hand because some write errors only show at close. release() gives up ownership
  // first, so the destructor does not close the descriptor a second time.
  if (::close(out.release()) != 0) return Fail(PathError("close", dst, errno));
  return Ok();
}

// The size is counted from the bytes that were hashed and not taken from stat, so hash and size
// describe the same content.
Result<HashAndSize> fileSHA256AndSize(const std::string& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(PathError("open", path, errno));
  ml::Sha256Stream h;
  std::int64_t size = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    size += n;
  }
  return HashAndSize{h.HexDigest(), size};
}

// A world without a readable icon gives an empty string, which is not treated as an error.
std::string worldIconDataURL(const std::string& worldDir) {
  auto data = ReadFile(JoinPath({worldDir, "icon.png"}));
  if (!data || data->empty()) return "";
  return "data:image/png;base64," + base64::Encode(*data, base64::Encoding::Std);
}

// ------------------------------------------------------------ progress events

namespace {

// Numbers come back as their JSON text, so 5 becomes "5". Booleans, null, arrays and objects give
// an empty string.
std::string textForm(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return json::Marshal(v);
  return "";
}

// A missing key and details that are not an object both give null, so callers can ask for a key
// without checking first.
json::Value detail(const json::Value& d, const char* key) {
  if (d.is_object())
    if (auto it = d.find(key); it != d.end()) return *it;
  return nullptr;
}

}  // namespace

// The mode in the details takes precedence: status "running" with mode "mods" gives "mods", and
// without a mode "running".
std::string installProgressStage(const std::string& status, const json::Value& details) {
  std::string mode = TrimSpace(textForm(detail(details, "mode")));
  return mode.empty() ? TrimSpace(status) : mode;
}

// These words end an install and start the delayed clear. Case and surrounding blanks do not
// matter.
bool isTerminalInstallStatus(std::string_view status) {
  const std::string s = ToLower(TrimSpaceView(status));
  return s == "error" || s == "failed" || s == "cancelled" || s == "completed";
}

// Sends each status twice: in full as "filesync:status", and as a fixed set of fields as
// "modpack:install:progress", where missing values are null. A terminal status also schedules the
// clearing of the first.
void Service::emitInstallStatus(const std::string& status, const json::Value& details) {
  if (!started_) return;
  const std::string word = TrimSpace(status);
  json::Value copy = details.is_object() ? details : json::Value::object();
  // Overwrites a "status" the details may already carry, so both events agree on the word.
  copy["status"] = word;
  const std::uint64_t seq = core_->statusSeq.fetch_add(1) + 1;
  emit("filesync:status", json::Marshal(copy));
  json::Value rec = json::Value::object();
  rec["stage"] = installProgressStage(word, details);
  rec["status"] = word;
  for (const char* k : {"packId", "buildUuid", "mode", "percent"}) rec[k] = detail(details, k);
  rec["message"] = TrimSpace(textForm(detail(details, "message")));
  emit("modpack:install:progress", json::Marshal(rec));
  if (!isTerminalInstallStatus(word)) return;
  // Raised before the thread starts, so pendingStatusClears counts the clear from the moment this
  // call schedules it.
  core_->pendingClears++;
  // Captures the core and the delay but not this, since the service may be destroyed while the
  // thread sleeps.
  std::thread([core = core_, seq, delay = opts_.statusClearDelay] {
    // If status 7 ended an install and 8 arrived during the delay, the numbers differ and the
    // newer status stays on display.
    if (core->stop.Sleep(delay) && core->statusSeq.load() == seq) core->Emit("filesync:status", "null");
    core->pendingClears--;
  }).detach();
}

InstallProgress Service::progressFn() {
  // The callback holds a bare this pointer, so it must not be called after the service is
  // destroyed.
  return [this](const std::string& status, const json::Value& details) { emitInstallStatus(status, details); };
}

void Service::emitCloneProgress(const std::string& stage, int percent, const std::string& message) {
  if (!started_) return;
  json::Value v = json::Value::object();
  v["stage"] = TrimSpace(stage);
  v["percent"] = percent;
  v["message"] = TrimSpace(message);
  emit("modpack:clone:progress", json::Marshal(v));
}

}  // namespace kx::server::modpacks
