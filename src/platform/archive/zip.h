#pragma once
// Read-only access to the entries of a zip file (packs, runtimes, jars), in
// the archive's own order. Failures carry the texts of Go's archive/zip
// ("zip: not a valid zip file", "zip: checksum error" ...).
//
// A ZipReader and its entries are for one thread at a time: libzip keeps
// per-archive state on every read. Open one reader per thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace kx::archive {

// What the central directory records of one entry.
struct ZipStat {
  std::string name;        // as stored, undecoded
  std::uint64_t size = 0;  // uncompressed
  std::uint8_t opsys = 0;  // the creating system (libzip's ZIP_OPSYS_*)
  std::uint32_t externalAttributes = 0;
};

class ZipReader {
 public:
  // One entry being read, start to end.
  class Entry {
   public:
    ~Entry();
    Entry(Entry&& o) noexcept : zf_(std::exchange(o.zf_, nullptr)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;

    // Up to n bytes of the entry; 0 at its end. A damaged entry fails
    // here, at the latest at its end (checksum).
    Result<size_t> Read(char* buf, size_t n);

   private:
    friend class ZipReader;
    explicit Entry(zip_file_t* zf) : zf_(zf) {}
    zip_file_t* zf_;
  };

  // Opens the archive at path. The error is the bare zip text; callers
  // add the path where their readers expect it.
  static Result<ZipReader> Open(const std::string& path);
  // Opens an archive held in memory; bytes must outlive the reader.
  static Result<ZipReader> OpenBytes(std::string_view bytes);

  std::int64_t Count() const;
  // The entry's name as stored ("" when it cannot be read).
  std::string Name(std::int64_t i) const;
  // The index of the first entry stored under exactly this name, or -1.
  std::int64_t Locate(const std::string& name) const;
  Result<ZipStat> Stat(std::int64_t i) const;
  Result<Entry> OpenEntry(std::int64_t i) const;
  // At most limit bytes of the entry (negative: all of it); a caller that
  // must refuse a longer entry asks for one byte more than it accepts.
  Result<std::string> Read(std::int64_t i, std::int64_t limit = -1) const;
  // Streams the entry's bytes in chunks; an error of sink ends the read.
  Status ReadTo(std::int64_t i, const std::function<Status(std::string_view chunk)>& sink) const;

 private:
  struct Discard {
    void operator()(zip_t* za) const;
  };
  explicit ZipReader(zip_t* za) : za_(za) {}
  std::unique_ptr<zip_t, Discard> za_;
};

}  // namespace kx::archive
