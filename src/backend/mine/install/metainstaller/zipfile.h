#pragma once
// Read-only access to the entries of a jar (installer jars, processor jars,
// native jars), in the archive's own order.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kx::mine::install::metainstaller {

class ZipFile {
 public:
  // "open <path>: zip: not a valid zip file" and the like.
  static Result<std::unique_ptr<ZipFile>> Open(const std::string& path);
  ~ZipFile();
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  std::int64_t Count() const;
  // The entry's name as stored ("" when it cannot be read).
  std::string Name(std::int64_t i) const;
  // At most limit bytes of the entry (negative: all of it).
  Result<std::string> Read(std::int64_t i, std::int64_t limit = -1) const;
  // Streams the entry's bytes in chunks.
  Status ReadTo(std::int64_t i, const std::function<Status(std::string_view chunk)>& sink) const;

 private:
  explicit ZipFile(void* za) : za_(za) {}
  void* za_;
};

}  // namespace kx::mine::install::metainstaller
