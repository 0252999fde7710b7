/*
 * Moves a local world folder onto a game server as one zip, without writing that zip to the local
 * disk. TransferWorld checks its input and the server's state, lists the files and starts a thread
 * on which worldPacker writes the archive into a streamPipe, while the calling thread uploads what
 * it reads from the other end. Once both ends are closed and the thread is joined, the server
 * moves its old world aside, unpacks the upload and drops the old copy, or is told to put it back
 * if unpacking fails.
 */
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <thread>

#include "backend/mine/modload/mods/core/ops.h"
#include "backend/server/hosting/service.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::server::hosting {

using namespace kx::strings;

namespace {

constexpr std::string_view kArchiveName = "kx-world-upload.zip";
// Where the server's old world waits while the new one is unpacked.
constexpr std::string_view kOldWorldName = "kx-world-previous";

// A synchronous pipe: a write returns once the reader has taken every
// byte, so the archive is produced exactly as fast as it is sent and no
// copy of it piles up in between. Either end closes with an error that the
// other end then sees.
class streamPipe {
 public:
  // Lends the caller's buffer to the reader instead of copying it, which works only because the
  // call blocks until the bytes are taken or the reader closes. With 10 bytes and reads of 4, the
  // reader takes 4, 4 and 2, and the last one wakes the writer. There is one slot, so only one
  // writer at a time.
  Status Write(const char* p, size_t n) {
    std::unique_lock lk(mu_);
    if (readClosed_) return Fail(closedErr(readErr_));
    buf_ = p;
    len_ = n;
    cv_.notify_all();
    cv_.wait(lk, [&] { return len_ == 0 || readClosed_; });
    if (len_ != 0) {
      len_ = 0;
      return Fail(closedErr(readErr_));
    }
    return Ok();
  }
  Result<size_t> Read(char* out, size_t cap) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return len_ > 0 || writeClosed_ || readClosed_; });
    if (readClosed_) return Fail(closedErr(std::nullopt));
    if (len_ > 0) {
      size_t k = std::min(cap, len_);
      std::memcpy(out, buf_, k);
      buf_ += k;
      len_ -= k;
      if (len_ == 0) cv_.notify_all();
      return k;
    }
    // A writer's error must come out as a failure: a plain 0 means the end, and a broken archive
    // would pass for a whole one.
    if (writeErr_) return Fail(*writeErr_);
    return size_t{0};
  }
  void CloseWrite(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    writeErr_ = std::move(err);
    cv_.notify_all();
  }
  // Also wakes a writer blocked in Write, which then fails with err, or with the general
  // closed-pipe error if none is given.
  void CloseRead(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    readClosed_ = true;
    readErr_ = std::move(err);
    cv_.notify_all();
  }

 private:
  static Error closedErr(const std::optional<Error>& e) {
    return e ? *e : Error("io: read/write on closed pipe");
  }
  std::mutex mu_;
  std::condition_variable cv_;
  const char* buf_ = nullptr;
  size_t len_ = 0;
  bool writeClosed_ = false, readClosed_ = false;
  std::optional<Error> writeErr_, readErr_;
};

bool isLockFile(std::string_view name) { return ASCIIEqualFold(name, "session.lock"); }

struct worldFile {
  std::string path;  // on disk
  std::string rel;   // "/"-separated, under the world folder
};

// The world's regular files in lexical order, depth first. Links are
// neither followed nor carried: one could point anywhere outside the world.
Status walkWorld(const std::string& dir, const std::string& rel, std::vector<worldFile>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", dir, err));
  // The directory is already closed here, so going deeper does not pile up open handles.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string p = dir + "/" + n;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    // lstat looks at the link itself, so a link matches neither branch below; sockets, pipes and
    // devices are left out the same way.
    struct stat sb{};
    if (::lstat(p.c_str(), &sb) != 0) return Fail(PathError("lstat", p, errno));
    if (S_ISDIR(sb.st_mode)) {
      KX_CHECK(walkWorld(p, r, out));
    } else if (S_ISREG(sb.st_mode)) {
      out.push_back({p, r});
    }
  }
  return Ok();
}

// Used only to scale the progress: a file that cannot be looked at counts as nothing here.
std::int64_t worldSize(const std::vector<worldFile>& files) {
  std::int64_t total = 0;
  for (const auto& f : files) {
    struct stat sb{};
    if (::lstat(f.path.c_str(), &sb) == 0) total += sb.st_size;
  }
  return total;
}

// Writes the archive of the world into the pipe. The first failure ends it.
class worldPacker {
 public:
  worldPacker(streamPipe& pipe, std::function<void(std::int64_t)> onFile) : pipe_(pipe), onFile_(std::move(onFile)) {}

  Status Pack(const std::vector<worldFile>& files) {
    archive* a = archive_write_new();
    if (!a) return Fail("zip: cannot allocate a writer");
    Status st = setUp(a);
    if (st) {
      for (const auto& f : files) {
        // Tests the last part of the path, so a lock file in a subfolder is skipped too. Its bytes
        // still count in worldSize, so the upload percentage can end a little under its top.
        if (isLockFile(std::filesystem::path(f.rel).filename().string())) continue;
        if (st = addFile(a, f); !st) break;
      }
    }
    // The archive is finished whatever happened; its end is what the
    // server needs to read a complete upload.
    if (archive_write_close(a) != ARCHIVE_OK && st) st = Fail(archiveErr(a));
    archive_write_free(a);
    return st;
  }

 private:
  // The pipe's own error comes first, since libarchive was given only its text. Call this before
  // archive_write_free, as the message belongs to the archive.
  Error archiveErr(archive* a) const {
    if (pipeErr_) return *pipeErr_;
    const char* s = archive_error_string(a);
    return Error(std::string("zip: ") + (s ? s : "unknown error"));
  }

  Status setUp(archive* a) {
    if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_set_options(a, "zip:compression=deflate") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK)
      return Fail(archiveErr(a));
    // A C callback cannot capture, so the packer arrives as self. Returning -1 makes libarchive
    // fail the running call, and pipeErr_ keeps the cause for archiveErr.
    auto write = [](archive* ar, void* self, const void* buf, size_t n) -> la_ssize_t {
      auto* p = static_cast<worldPacker*>(self);
      if (auto st = p->pipe_.Write(static_cast<const char*>(buf), n); !st) {
        p->pipeErr_ = st.error();
        archive_set_error(ar, EPIPE, "%s", st.error().what());
        return -1;
      }
      return static_cast<la_ssize_t>(n);
    };
    if (archive_write_open2(a, this, nullptr, write, nullptr, nullptr) != ARCHIVE_OK) return Fail(archiveErr(a));
    return Ok();
  }

  Status addFile(archive* a, const worldFile& f) {
    // O_NOFOLLOW keeps the rule on links even if the file was swapped for one after the walk;
    // opening then fails and ends the packing.
    int raw = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) return Fail(PathError("open", f.path, errno));
    UniqueFd fd(raw);
    struct stat sb{};
    if (::fstat(fd.get(), &sb) != 0) return Fail(PathError("stat", f.path, errno));
    archive_entry* e = archive_entry_new();
    // The prefix makes unpacking in the server's root create the world folder: "region/a.dat" is
    // stored as "world/region/a.dat".
    archive_entry_set_pathname_utf8(e, ("world/" + f.rel).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, sb.st_size);
    Status st = archive_write_header(a, e) == ARCHIVE_OK ? Ok() : Fail(archiveErr(a));
    archive_entry_free(e);
    KX_CHECK(st);
    std::int64_t copied = 0;
    while (copied < sb.st_size) {
      ssize_t n = ::read(fd.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathError("read", f.path, errno));
      // The file shrank; without this the loop would never end.
      if (n == 0) break;
      // A file that grew since it was looked at is carried as it was then.
      n = static_cast<ssize_t>(std::min<std::int64_t>(n, sb.st_size - copied));
      // With 300000 bytes noted and 400000 there now, a first read of 262144 leaves 37856, so a
      // second read of 137856 is cut to that.
      if (archive_write_data(a, buf_.data(), n) < 0) return Fail(archiveErr(a));
      copied += n;
    }
    if (archive_write_finish_entry(a) != ARCHIVE_OK) return Fail(archiveErr(a));
    onFile_(copied);
    return Ok();
  }

  streamPipe& pipe_;
  std::function<void(std::int64_t)> onFile_;
  std::optional<Error> pipeErr_;
  std::array<char, 256 * 1024> buf_{};
};

}  // namespace

struct worldTransferEvent {
  std::string uuid;
  std::string stage;
  std::string message;
  std::int64_t percent = 0;
  std::string error;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = worldTransferEvent;
    return fields(field("uuid", &R::uuid), field("stage", &R::stage), field("message", &R::message),
                  field("percent", &R::percent), field("error", &R::error));
  }
};

void Service::emitWorldTransfer(const std::string& uuid, std::string_view stage, std::string_view message,
                                int percent, std::string_view error) {
  emit("hosting:worldtransfer", json::Marshal(worldTransferEvent{uuid, std::string(stage), std::string(message),
                                                                 percent, std::string(error)}));
}

// Blocks until the transfer has ended. Failures before the "zip" event are only returned; later
// ones are also sent as an "error" event.
kx::Status Service::TransferWorld(std::string uuid, std::string packID, std::string worldName) {
  uuid = TrimSpace(uuid);
  worldName = TrimSpace(worldName);
  if (uuid.empty() || packID.empty() || worldName.empty()) return Fail("не выбран мир");
  // "." and ".." would pick the saves folder or the whole pack.
  if (Contains(worldName, "/") || Contains(worldName, "\\") || worldName == "." || worldName == "..")
    return Fail("некорректное имя мира");
  auto pack = mine::modload::mods::GetPack(packID);
  if (!pack) return Fail(Errorf("сборка не найдена: %w", pack.error()));
  const std::string folder = JoinPath({pack->Folder, "saves", worldName});
  struct stat sb{};
  if (::stat(folder.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return Fail(Sprintf("мир «%s» не найден в saves", worldName));

  ScopedContext ctx(Context::Background(), opts_.timings.worldTransfer);
  // Only a state of "running" or "starting" stops the transfer; if the call fails or the reply has
  // no such text, it goes on.
  if (auto res = api::Resources(ctx, uuid)) {
    auto it = res->find("resources");
    if (it != res->end() && it->second.is_object()) {
      auto state = it->second.find("state");
      if (state != it->second.end() && state->is_string() &&
          (*state == "running" || *state == "starting"))
        return Fail("остановите сервер перед переносом мира");
    }
  }

  std::vector<worldFile> files;
  // A failed walk is not returned at once. The packer thread closes the pipe with it, so it is
  // reported along the same path as other packing errors.
  const kx::Status walked = walkWorld(folder, "", files);
  const std::int64_t total = worldSize(files);
  emitWorldTransfer(uuid, "zip", "Упаковываем мир…", 2, "");

  streamPipe pipe;
  kx::Status packed;
  std::thread packer([&] {
    std::int64_t done = 0;
    worldPacker p(pipe, [&](std::int64_t n) {
      done += n;
      if (total > 0) {
        // Maps the upload to the range 2 to 60: with 100 of 200 bytes done, 0.5 * 58 + 2 gives 31.
        // Later steps report 72 and 100.
        int percent = static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 58) + 2;
        emitWorldTransfer(uuid, "upload", "Загружаем мир на сервер…", percent, "");
      }
    });
    packed = walked ? p.Pack(files) : walked;
    pipe.CloseWrite(packed ? std::nullopt : std::optional<Error>(packed.error()));
  });
  kx::Status uploaded = api::UploadFile(ctx, uuid, "/", kArchiveName,
                                    [&pipe](char* buf, size_t cap) { return pipe.Read(buf, cap); });
  // Must come before the join: if the upload stopped early, the packer may be blocked in Write and
  // would never finish. packed may be read only after the join.
  pipe.CloseRead(uploaded ? std::nullopt : std::optional<Error>(uploaded.error()));
  packer.join();
  if (!uploaded) {
    emitWorldTransfer(uuid, "error", "", 0, uploaded.error().message());
    return uploaded;
  }
  // Catches a packing failure even when the upload reported success, so a partial archive is not
  // unpacked.
  if (!packed) {
    emitWorldTransfer(uuid, "error", "", 0, packed.error().message());
    return packed;
  }

  emitWorldTransfer(uuid, "apply", "Заменяем мир на сервере…", 72, "");
  auto removeOnServer = [&](std::string_view name) {
    (void)api::FileOps(ctx, uuid, Object{{"op", "delete"}, {"root", "/"}, {"files", json::Value::array({name})}});
  };
  auto renameOnServer = [&](std::string_view from, std::string_view to) {
    return api::FileOps(ctx, uuid, Object{{"op", "rename"}, {"root", "/"},
                                          {"files", json::Value::array({Object{{"from", from}, {"to", to}}})}});
  };
  // The old world stays until the new one is unpacked. A server without a
  // world folder yet cannot move one aside; then nothing is there to keep.
  const bool movedAside = renameOnServer("world", kOldWorldName).has_value();
  if (!movedAside) removeOnServer("world");
  auto unpacked =
      api::FileOps(ctx, uuid, Object{{"op", "decompress"}, {"root", "/"}, {"file", std::string(kArchiveName)}});
  if (!unpacked) {
    if (movedAside) {
      // Whatever was unpacked goes first, to free the name for the old world.
      removeOnServer("world");
      if (auto back = renameOnServer(kOldWorldName, "world"); !back)
        log::Printf("hosting: world transfer: old world left as %s on %s: %v", kOldWorldName, uuid, back.error());
    }
    emitWorldTransfer(uuid, "error", "", 0, "Не удалось распаковать мир: " + unpacked.error().message());
    return Fail(unpacked.error());
  }
  // Only now, with the new world unpacked, is the old one given up.
  if (movedAside) removeOnServer(kOldWorldName);
  removeOnServer(kArchiveName);
  emitWorldTransfer(uuid, "done", "Мир перенесён — запустите сервер.", 100, "");
  return Ok();
}

}  // namespace kx::server::hosting
