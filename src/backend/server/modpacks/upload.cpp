// Finding the local file behind each build file the upload service lacks,
// and sending one file as numbered chunks. The pack folder may have moved
// or renamed files since its record was written, so a missing path falls
// back to the base name anywhere in the folder, told apart by size and then
// by content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/mine/modload/mods/core/installed.h"
#include "backend/mine/modload/mods/core/ops.h"
#include "backend/server/modpacks/service.h"
#include "backend/velkapi/modpacks/client.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace kx::server::modpacks {

using namespace kx::strings;
namespace mc = kx::mine::modload::mods;

namespace {

// "mods/a.jar" gives "a.jar"; a path without a slash comes back whole.
std::string baseName(std::string_view p) {
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// root stays the same while dir descends, so stored paths are relative to the pack at any depth. A
// folder that can't be read fails the whole index instead of leaving a gap.
Status walkIndex(const std::string& root, const std::string& dir, packPublishFileIndex& idx) {
  auto entries = KX_TRY(ReadDir(dir));
  for (const auto& e : entries) {
    const std::string full = dir + "/" + e.name;
    if (e.isDir) {
      if (e.name == ".git" || e.name == "node_modules") continue;
      KX_CHECK(walkIndex(root, full, idx));
      continue;
    }
    // Skipped at every depth, so the search by name never offers a pack record as a candidate.
    if (e.name == "meta.vekta") continue;
    std::string rel = mc::RelativeToPack(root, full);
    if (rel.empty()) continue;
    // The key is in lower case, so "Foo.jar" is found for "foo.jar"; lookups must fold the name
    // too. One key may hold several paths.
    idx.byLowerBase[ToLower(e.name)].push_back(std::move(rel));
  }
  return Ok();
}

// The -1 for a failed stat can't equal the positive size it is compared with, so such a file never
// matches.
std::int64_t sizeOnDisk(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

// The index is a snapshot; files moved or added later are not found through it.
Result<packPublishFileIndex> buildPublishPackFileIndex(std::string_view packDirIn) {
  std::string packDir = TrimSpace(packDirIn);
  if (packDir.empty()) return Fail("empty pack dir");
  packDir = CleanPath(packDir);
  packPublishFileIndex idx;
  KX_CHECK(walkIndex(packDir, packDir, idx));
  return idx;
}

// Narrows the candidates step by step: personal files out, then size, then hash. With sizes 10, 20
// and 20 and a wanted size of 20, two remain and the hash decides between them.
Result<std::string> pickAmongPublishCandidates(std::string_view packDir, const std::vector<std::string>& candidates,
                                               const vm::PublishBuildFile& f) {
  const std::string dir = TrimSpace(packDir);
  // A player's own game files never leave the machine, whatever the
  // service asks for under their name.
  std::vector<std::string> left;
  for (const auto& c : candidates)
    if (!model::IsPersonalRuntimePath(c)) left.push_back(c);
  if (left.empty()) return Fail("no matching file under pack");
  // A lone candidate is taken without comparing size or hash; runSinglePublishFileUpload checks a
  // known size before sending.
  if (left.size() == 1) return JoinPath({dir, left[0]});
  if (f.Size > 0) {
    std::vector<std::string> sized;
    for (const auto& c : left)
      if (sizeOnDisk(JoinPath({dir, c})) == f.Size) sized.push_back(c);
    if (sized.size() == 1) return JoinPath({dir, sized[0]});
    // If no size matches, the full list is kept and the hash still gets its chance.
    if (!sized.empty()) left = std::move(sized);
  }
  // Hashing comes last because it reads whole files. The first match wins, so identical copies are
  // not ambiguous, and a file that can't be hashed is passed over.
  if (std::string want = f.EffectiveHash(); !want.empty()) {
    for (const auto& c : left) {
      auto h = mc::FileSHA256(JoinPath({dir, c}));
      if (h && EqualFold(*h, want)) return JoinPath({dir, c});
    }
  }
  return Fail(Sprintf("ambiguous: %d different files named %q under pack", static_cast<int>(left.size()),
                      baseName(left[0])));
}

// A file at its recorded path wins; the index is consulted only when nothing is there. The path
// checks come first, so a refused path never reaches the search by name.
Result<std::string> resolvePublishFilePath(std::string_view packDirIn, const packPublishFileIndex& idx,
                                           const vm::PublishBuildFile& f) {
  const std::string raw = f.RelativeFilePath();
  const std::string rel = CleanPath(TrimSpace(raw));
  // The prefix test is broader than parent folders: a name such as "..a" is refused too.
  if (rel == "." || rel.starts_with("..") || rel.starts_with("/"))
    return Fail(Sprintf("invalid publish file path: %q", raw));
  if (model::IsPersonalRuntimePath(rel)) return Fail(Sprintf("personal game file is not published: %q", rel));
  const std::string packDir = TrimSpace(packDirIn);
  const std::string joined = JoinPath({packDir, rel});
  if (mc::RelativeToPack(packDir, joined).empty()) return Fail(Sprintf("publish file escaped pack dir: %q", rel));
  struct stat st{};
  // lstat counts even a dangling symlink as present; the stat before the upload then reports the
  // failure.
  if (::lstat(joined.c_str(), &st) == 0) return joined;
  const std::string base = ToLower(baseName(rel));
  // Giving both branches a const vector lets the chosen list be passed by reference without a
  // copy. A name missing from the index then ends in the ordinary "no matching file" error.
  static const std::vector<std::string> none;
  auto it = idx.byLowerBase.find(base);
  auto picked = pickAmongPublishCandidates(packDir, it == idx.byLowerBase.end() ? none : it->second, f);
  if (!picked) return Fail(Errorf("%w: looked for %q as %s", picked.error(), base, joined));
  return *picked;
}

// The first value names the upload method. It is empty if the file was refused before sending, but
// stays "chunked" if the upload itself failed.
std::pair<std::string, Status> runSinglePublishFileUpload(const Context& ctx, const std::string& path,
                                                          std::string_view sessionID, std::int64_t chunkSize,
                                                          const vm::PublishBuildFile& f) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {"", Fail(PathError("stat", path, errno))};
  // A size of 0 or less counts as unknown and is not compared.
  if (f.Size > 0 && st.st_size != f.Size)
    return {"", Fail(Sprintf("size mismatch: local=%d expected=%d", static_cast<std::int64_t>(st.st_size), f.Size))};
  return {"chunked", uploadPublishFileChunked(ctx, path, sessionID, chunkSize, f)};
}

Status uploadPublishFileChunked(const Context& ctx, const std::string& path, std::string_view sessionID,
                                std::int64_t chunkSize, const vm::PublishBuildFile& f) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  // Raised before anything uses it, as both the part count and the buffer depend on it and must
  // agree.
  if (chunkSize < kMinPublishChunk) chunkSize = kMinPublishChunk;
  const std::int64_t size = st.st_size;
  // Rounds up: two and a half chunks give 3 parts, exactly two give 2.
  const int total = static_cast<int>(std::max<std::int64_t>(1, (size + chunkSize - 1) / chunkSize));
  const std::string id = f.EffectiveBuildFileID();
  const std::string token = TrimSpace(f.UploadToken);
  const std::string name = baseName(path);
  // Sequential reads: the kernel's read-ahead keeps the disk ahead of the
  // network without a second buffer here.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string buf(static_cast<size_t>(chunkSize), '\0');
  for (int part = 1;; ++part) {
    size_t got = 0;
    // read may return less than asked, so the buffer is filled up first. Each part but the last is
    // then exactly chunkSize long, as total assumes.
    while (got < buf.size()) {
      ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path, errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // When the file ends exactly on a chunk boundary, the last full part doesn't end the loop; the
    // next pass reads nothing and stops here without sending an extra part.
    if (got == 0) break;
    KX_CHECK(vm::UploadChunk(ctx, sessionID, id, token, part, total, name, std::string_view(buf.data(), got)));
    if (got < buf.size()) break;
  }
  // Reached only if no chunk failed; an earlier error returns without completing the upload.
  KX_CHECK(vm::CompleteUpload(ctx, sessionID, id, token, total));
  return Ok();
}

// Zero or less means the default of 4, and 40 is cut to 16. The job count caps both: 3 jobs never
// get more than 3 workers, and no jobs give 0.
int publishWorkerCount(int requested, size_t jobs) {
  int n = requested <= 0 ? 4 : std::min(requested, 16);
  return static_cast<int>(std::min<size_t>(static_cast<size_t>(n), jobs));
}

}  // namespace kx::server::modpacks
