#pragma once
// A private temporary folder removed at the end of the test.
#include <filesystem>
#include <string>

namespace kx::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (creating parents) and returns its path.
  std::string Write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// Reads a whole file ("" when missing).
std::string Slurp(const std::string& path);
// The real-file fixtures (tests/fixtures in the checkout).
std::string FixturesDir();
// The project's source root and build folder.
std::string SourceDir();
std::string BinaryDir();

}  // namespace kx::testing
