#include "backend/mine/modload/packcache/packcache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "backend/mine/modload/fsops.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload::packcache {

namespace {

struct Layout {
  std::string_view name;    // inside "_kxcache"
  std::string_view legacy;  // relative to the pack folder
};
constexpr Layout kLayout[] = {
    {"imports", "_imports"}, {"datapacks", "_datapacks"}, {"modpacks", "_cache/modpacks"},
    {"tmp", ".tmp"},         {"worlds", "_worlds"},
};

std::string sub(std::string_view packDir, std::string_view name) {
  return JoinPath({strings::TrimSpace(packDir), kDirName, name});
}

// Go's os.RemoveAll: a missing path is success.
Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(PathError("unlinkat", path, ec.value()));
  return Ok();
}

}  // namespace

std::string root(std::string_view packDir) { return JoinPath({strings::TrimSpace(packDir), kDirName}); }
std::string Imports(std::string_view packDir) { return sub(packDir, "imports"); }
std::string Datapacks(std::string_view packDir) { return sub(packDir, "datapacks"); }
std::string Modpacks(std::string_view packDir) { return sub(packDir, "modpacks"); }
std::string Tmp(std::string_view packDir) { return sub(packDir, "tmp"); }
std::string Worlds(std::string_view packDir) { return sub(packDir, "worlds"); }

std::vector<std::string> AllSubdirs(std::string_view packDir) {
  std::vector<std::string> out;
  for (const auto& l : kLayout) out.push_back(sub(packDir, l.name));
  return out;
}

std::string rel(std::initializer_list<std::string_view> elems) {
  std::string out(kDirName);
  for (auto e : elems) {
    if (!e.empty()) out = JoinPath({out, e});
  }
  return out;
}

std::vector<std::string> WorldArchiveRelCandidates(std::string_view worldName) {
  std::string file = std::string(worldName) + ".zip";
  return {rel({"worlds"}) + "/" + file, "_worlds/" + file};
}

bool IsDatapackStagingRel(std::string_view relPath) {
  std::string p = strings::TrimSpace(relPath);
  return strings::Contains(p, "/datapacks/") || p.starts_with("_datapacks/") || p == "_datapacks" ||
         p == rel({"datapacks"});
}

std::string NormalizeMetaRelPath(std::string_view relPath) {
  std::string p = strings::TrimSpace(relPath);
  if (p.empty()) return p;
  struct Rule {
    std::string_view legacy, name;
  };
  static constexpr Rule kPrefixes[] = {
      {"_imports", "imports"}, {"_datapacks", "datapacks"}, {"_cache/modpacks", "modpacks"}, {"_worlds", "worlds"}};
  for (const auto& r : kPrefixes) {
    std::string prefix = std::string(r.legacy) + "/";
    if (p.starts_with(prefix)) return rel({r.name}) + "/" + p.substr(prefix.size());
  }
  static constexpr Rule kWhole[] = {
      {"_worlds", "worlds"}, {"_imports", "imports"}, {"_datapacks", "datapacks"}, {"_cache/modpacks", "modpacks"}};
  for (const auto& r : kWhole) {
    if (p == r.legacy) return rel({r.name});
  }
  return p;
}

bool isEmptyDir(const std::string& dir) {
  auto entries = ReadDir(dir);
  if (!entries) return IsNotExist(entries.error());
  return entries->empty();
}

Status mergeDirInto(std::string_view srcArg, std::string_view dstArg) {
  std::string srcT = strings::TrimSpace(srcArg), dstT = strings::TrimSpace(dstArg);
  if (srcT.empty() || dstT.empty()) return Ok();
  const std::string src = CleanPath(srcT), dst = CleanPath(dstT);
  if (src == dst) return Ok();
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("stat", src, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Ok();
  KX_CHECK(MkdirAll(dst, 0755));
  auto entries = KX_TRY(ReadDir(src));
  for (const auto& e : entries) {
    const std::string from = JoinPath({src, e.name}), to = JoinPath({dst, e.name});
    struct stat tst{};
    if (::lstat(to.c_str(), &tst) != 0) {
      if (::rename(from.c_str(), to.c_str()) != 0) {
        Error cause = LinkError("rename", from, to, errno);
        return Fail(Errorf("migrate %s -> %s: %w", from, to, cause));
      }
      continue;
    }
    if (!e.isDir) return Fail(Sprintf("cannot migrate %s: destination already exists", e.name));
    KX_CHECK(mergeDirInto(from, to));
    KX_CHECK(removeAll(from));
  }
  if (::rmdir(src.c_str()) != 0) return Fail(PathError("remove", src, errno));
  return Ok();
}

Status MigrateLegacy(std::string_view packDir) {
  std::string dir = strings::TrimSpace(packDir);
  if (dir.empty()) return Fail("empty packDir");
  for (const auto& l : kLayout) KX_CHECK(mergeDirInto(JoinPath({dir, l.legacy}), sub(dir, l.name)));
  const std::string legacyCache = JoinPath({dir, "_cache"});
  if (isEmptyDir(legacyCache)) (void)removeAll(legacyCache);
  return Ok();
}

Status Ensure(std::string_view packDir) {
  KX_CHECK(MigrateLegacy(packDir));
  for (const auto& d : AllSubdirs(packDir)) KX_CHECK(MkdirAll(d, 0755));
  return Ok();
}

}  // namespace kx::mine::modload::packcache
