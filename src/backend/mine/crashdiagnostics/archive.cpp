/*
 * Packs a crash's logs, reports and system details into one zip in the logs folder. Entries are
 * only registered at first: files are read, and the game's own ones masked line by line, through a
 * libzip callback while zip_close writes the archive. Whatever a registered entry refers to must
 * therefore live until then. Once the archive is closed, it is opened again as a plain file to
 * clear the entries' times. A file that can't be added is replaced by a short note, so one bad
 * file doesn't cost the rest of the report.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>

#include "backend/mine/crashdiagnostics/cause.h"
#include "backend/mine/crashdiagnostics/service.h"
#include "backend/mine/crashdiagnostics/system.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::mine::crashdiagnostics {

using strings::TrimSpace;

namespace {

// Streams a file into an entry as the archive is closed, masking each line
// when asked (the game's own files repeat its command line).
struct fileSource {
  std::string path;
  // Lines masked by the patterns and these values; none: copied raw.
  const std::vector<std::string>* mask = nullptr;
  FILE* f = nullptr;
  // Holds text already read, and masked where asked, but not yet handed to libzip; off is how much
  // of it has been handed over. It is needed because a masked line rarely fits the size libzip
  // asks for.
  std::string pending;
  size_t off = 0;
  bool eof = false;
  zip_error_t err{};
};

// libzip drives this by command: open, repeated reads, close and finally free. A failing command
// stores its reason in err and returns -1, and libzip then fetches the reason with
// ZIP_SOURCE_ERROR.
zip_int64_t fileSourceCb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<fileSource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->f = std::fopen(s->path.c_str(), "rbe");
      if (!s->f) {
        zip_error_set(&s->err, ZIP_ER_OPEN, errno);
        return -1;
      }
      s->pending.clear();
      s->off = 0;
      s->eof = false;
      return 0;
    case ZIP_SOURCE_READ: {
      // Reads on until len bytes are waiting or the file ends. With len 100 and 30 bytes left
      // over, the 30 are moved to the front and more is appended behind them.
      while (s->pending.size() - s->off < len && !s->eof) {
        if (s->off > 0) {
          s->pending.erase(0, s->off);
          s->off = 0;
        }
        if (!s->mask) {
          char buf[65536];
          size_t n = std::fread(buf, 1, sizeof buf, s->f);
          s->pending.append(buf, n);
          // fread returns less than asked only at the end of the file or on an error; the ferror
          // check below tells the two apart.
          if (n < sizeof buf) s->eof = true;
        } else {
          char* line = nullptr;
          size_t cap = 0;
          ssize_t n = ::getline(&line, &cap, s->f);
          if (n < 0) {
            s->eof = true;
          } else {
            std::string_view l(line, static_cast<size_t>(n));
            // The line break is taken off before masking and put back after, so patterns see the
            // bare line and a last line without a break doesn't gain one.
            bool nl = l.ends_with('\n');
            if (nl) l.remove_suffix(1);
            s->pending += MaskLaunchLine(l, *s->mask);
            if (nl) s->pending += '\n';
          }
          std::free(line);
        }
        if (s->eof && std::ferror(s->f)) {
          zip_error_set(&s->err, ZIP_ER_READ, errno);
          return -1;
        }
      }
      // Hands over at most len bytes. Once the file has ended and pending is used up this is 0,
      // which tells libzip that the entry is complete.
      size_t n = std::min<size_t>(len, s->pending.size() - s->off);
      std::memcpy(data, s->pending.data() + s->off, n);
      s->off += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      if (s->f) std::fclose(s->f);
      s->f = nullptr;
      return 0;
    // No size is given, since masking can change the length. libzip then reads until a read
    // returns 0.
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->err, data, len);
    // The last command for this source. The state was allocated by addFileToZip and belongs to the
    // source, so it is deleted here and must not be used afterwards.
    case ZIP_SOURCE_FREE:
      if (s->f) std::fclose(s->f);
      zip_error_fini(&s->err);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string entryName(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  return n;
}

// Takes over src in either case: libzip owns it once it is added, and it is freed here when adding
// fails, so callers must not free it. A name already in the archive is replaced, not added twice.
Status addSource(zip_t* za, std::string_view name, zip_source_t* src) {
  auto n = entryName(name);
  zip_int64_t idx = zip_file_add(za, n.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return Fail(Error(Sprintf("zip add %s: %s", n, zip_strerror(za))));
  }
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  return Ok();
}

// Reads n bytes, lowest first, whatever the machine's byte order: 50 4b 05 06 gives 0x06054b50. n
// can be at most 4.
std::uint32_t le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The report's entries carry no modification time: both DOS fields are
// zero. The archive library turns any time it is given into a valid date,
// so the fields are cleared in the headers once the archive is written.
void clearEntryTimes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  // The end record alone takes 22 bytes, so a smaller file can't be a zip. The check also keeps
  // the subtraction in the search below from wrapping.
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 22) return;
  // The end record sits at the end of the file, followed only by a comment of at most 65535 bytes,
  // so this much of the tail is sure to contain it.
  const off_t tailLen = std::min<off_t>(st.st_size, 65535 + 22);
  std::string tail(static_cast<size_t>(tailLen), '\0');
  if (::pread(fd.get(), tail.data(), tail.size(), st.st_size - tailLen) != tailLen) return;
  auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<size_t> eocd;
  // Searches backwards from the last place where a whole record fits, since the end record
  // normally lies right at the end.
  for (size_t i = tail.size() - 22 + 1; i-- > 0;)
    if (le(t + i, 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (!eocd) return;
  const std::uint32_t count = le(t + *eocd + 10, 2), cdSize = le(t + *eocd + 12, 4), cdOff = le(t + *eocd + 16, 4);
  // These values mean that the real numbers are in a Zip64 record, which isn't read here; such an
  // archive keeps its times.
  if (count == 0xffff || cdOff == 0xffffffff) return;
  std::string cd(cdSize, '\0');
  if (::pread(fd.get(), cd.data(), cd.size(), cdOff) != static_cast<ssize_t>(cdSize)) return;
  const unsigned char zero[4] = {0, 0, 0, 0};
  size_t at = 0;
  for (std::uint32_t i = 0; i < count && at + 46 <= cd.size(); ++i) {
    auto* h = reinterpret_cast<const unsigned char*>(cd.data() + at);
    if (le(h, 4) != 0x02014b50) return;
    // Each entry has its time and date twice, two bytes each and side by side: at offset 12 of the
    // central record and at offset 10 of the local header. Both are cleared so that they agree.
    // The local header's signature is checked first, so a wrong offset doesn't overwrite file
    // data.
    const std::uint32_t local = le(h + 42, 4);
    (void)!::pwrite(fd.get(), zero, 4, cdOff + at + 12);
    unsigned char sig[4];
    if (::pread(fd.get(), sig, 4, local) == 4 && le(sig, 4) == 0x04034b50)
      (void)!::pwrite(fd.get(), zero, 4, local + 10);
    // A record is 46 fixed bytes plus name, extra field and comment. "mods-list.txt" with neither
    // of the other two takes 46 + 13 = 59 bytes.
    at += 46 + le(h + 28, 2) + le(h + 30, 2) + le(h + 32, 2);
  }
}

Status addTextToZip(zip_t* za, std::string_view name, std::string_view text) {
  // The text is copied because libzip reads it only when the archive is closed, after the caller's
  // string may be gone. The last argument of zip_source_buffer makes libzip free the copy. The
  // extra byte keeps the allocation from being zero bytes for empty text.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  zip_source_t* src = zip_source_buffer(za, copy, text.size(), 1);
  if (!src) {
    std::free(copy);
    return Fail(Error(zip_strerror(za)));
  }
  return addSource(za, name, src);
}

// Problems are looked for now, by stat and a trial open, because the real read happens in
// zip_close, where one unreadable file would fail the whole archive. mask is kept as a pointer and
// must outlive that call.
Status addFileToZip(zip_t* za, std::string_view name, std::string_view path, const std::vector<std::string>* mask) {
  auto p = TrimSpace(path);
  if (p.empty()) return Fail(Error("empty path"));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(Error(Sprintf("stat %s: %s", p, std::strerror(errno))));
  if (S_ISDIR(st.st_mode)) return Fail(Error("is directory"));
  if (FILE* f = std::fopen(p.c_str(), "rbe"))
    std::fclose(f);
  else
    return Fail(Error(Sprintf("open %s: %s", p, std::strerror(errno))));
  auto* state = new fileSource{.path = p, .mask = mask};
  zip_error_init(&state->err);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(fileSourceCb, state, &err);
  // No source was made, so the callback will never get ZIP_SOURCE_FREE and the state has to be
  // released here.
  if (!src) {
    zip_error_fini(&state->err);
    delete state;
    auto e = Error(zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  return addSource(za, name, src);
}

// A blank path means there is no such file, and no entry is written. A path that can't be added
// leaves a note under the entry's name, such as "minecraft/debug.log.missing.txt", with the reason
// in it.
void addFileEntry(zip_t* za, std::string_view name, std::string_view path, const std::vector<std::string>* mask) {
  auto p = TrimSpace(path);
  if (p.empty()) return;
  if (auto s = addFileToZip(za, name, p, mask); !s)
    (void)addTextToZip(za, std::string(name) + ".missing.txt",
                       Sprintf("failed to add %s: %s", Quote(p), s.error().message()));
}

}  // namespace

Result<std::string> Service::CreateDiagnosticArchive() {
  auto dir = TrimSpace(info_.LogsDir);
  if (dir.empty()) dir = JoinPath({TrimSpace(info_.GameDir), "logs"});
  KX_CHECK(MkdirAll(dir, 0755));
  auto path = JoinPath({dir, Sprintf("diagnostic-report-%s.zip", timestampTag(clock_.Now()))});
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    auto e = Error(Sprintf("create %s: %s", path, zip_error_strerror(&err)));
    zip_error_fini(&err);
    return Fail(e);
  }
  auto ei = ExitInfoSnapshot();
  addFileEntry(za, "kestrova-crash-view.txt", ei.CrashViewPath, nullptr);
  addFileEntry(za, "kestrova-minecraft-console.log", ei.ConsoleLogPath.empty() ? ConsoleLogPath() : ei.ConsoleLogPath,
               nullptr);
  // The game's logs and crash reports are passed with launchSecrets_, so their lines are masked.
  // The member outlives zip_close, as the pointer requires.
  auto [latest, debug] = FindLatestMinecraftLogs(info_.GameDir);
  addFileEntry(za, "minecraft/latest.log", latest, &launchSecrets_);
  addFileEntry(za, "minecraft/debug.log", debug, &launchSecrets_);
  addFileEntry(za, "minecraft/crash-report.txt", findFreshCrashReport(info_.GameDir, info_.StartedAt).first, &launchSecrets_);
  addFileEntry(za, "minecraft/hs_err.log", findFreshHSErr(info_.GameDir, info_.StartedAt), &launchSecrets_);
  addFileEntry(za, "launcher/launcher-debug.log", findLauncherLogPath(), nullptr);
  (void)addTextToZip(za, "mods-list.txt", formatModsList(info_.InstanceRoot));
  (void)addTextToZip(za, "system-info.txt", formatSystemInfo(CollectSystemInfo(Context::Background(), info_.JavaPath)));
  for (const auto& [name, p] : findInstanceMetadata(info_.InstanceRoot)) addFileEntry(za, "instance/" + name, p, nullptr);
  // Here the registered files are actually read and the zip is written. A failed close leaves the
  // handle open, so it is discarded to free it. Times can be cleared only after a successful
  // close, when the headers are on disk.
  if (zip_close(za) != 0)
    zip_discard(za);
  else
    clearEntryTimes(path);
  return path;
}

}  // namespace kx::mine::crashdiagnostics
