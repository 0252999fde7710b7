#include "support/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kx::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kxtest-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = path_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// The tree is named by the environment ctest gives every test (and
// bench/run.sh every benchmark); a test started some other way stops here
// with the reason, rather than reading another checkout's files.
std::string treeDir(const char* name) {
  const char* s = std::getenv(name);
  if (s && *s) return s;
  std::fprintf(stderr,
               "%s is not set: run the tests through ctest (scripts/ctest.sh build -R <name>), "
               "or set KX_SOURCE_DIR and KX_BINARY_DIR\n",
               name);
  std::abort();
}
}  // namespace

std::string SourceDir() { return treeDir("KX_SOURCE_DIR"); }

std::string BinaryDir() { return treeDir("KX_BINARY_DIR"); }

std::string FixturesDir() { return SourceDir() + "/tests/fixtures"; }

}  // namespace kx::testing
