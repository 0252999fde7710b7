#include "backend/mine/install/metainstaller/zipfile.h"

#include <zip.h>

#include "core/goformat.h"

namespace kx::mine::install::metainstaller {

namespace {

zip_t* Z(void* p) { return static_cast<zip_t*>(p); }

std::string zipText(zip_error_t* ze) {
  switch (zip_error_code_zip(ze)) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS: return "zip: not a valid zip file";
    case ZIP_ER_CRC: return "zip: checksum error";
    case ZIP_ER_COMPNOTSUPP: return "zip: unsupported compression algorithm";
    default: return std::string("zip: ") + zip_error_strerror(ze);
  }
}

class Entry {
 public:
  Entry(zip_t* za, std::int64_t i) : za_(za), zf_(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {}
  ~Entry() {
    if (zf_) zip_fclose(zf_);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  Status Opened() const {
    if (!zf_) return Fail(zipText(zip_get_error(za_)));
    return Ok();
  }
  Result<size_t> Read(char* buf, size_t n) {
    zip_int64_t got = zip_fread(zf_, buf, n);
    if (got < 0) return Fail(zipText(zip_file_get_error(zf_)));
    return static_cast<size_t>(got);
  }

 private:
  zip_t* za_;
  zip_file_t* zf_;
};

}  // namespace

Result<std::unique_ptr<ZipFile>> ZipFile::Open(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zipText(&ze);
    zip_error_fini(&ze);
    return Fail(Sprintf("open %s: %s", path, text));
  }
  return std::unique_ptr<ZipFile>(new ZipFile(za));
}

ZipFile::~ZipFile() {
  if (za_) zip_discard(Z(za_));
}

std::int64_t ZipFile::Count() const { return zip_get_num_entries(Z(za_), 0); }

std::string ZipFile::Name(std::int64_t i) const {
  const char* n = zip_get_name(Z(za_), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
  return n ? std::string(n) : std::string();
}

Status ZipFile::ReadTo(std::int64_t i, const std::function<Status(std::string_view chunk)>& sink) const {
  Entry e(Z(za_), i);
  KX_CHECK(e.Opened());
  char buf[64 * 1024];
  for (;;) {
    size_t n = KX_TRY(e.Read(buf, sizeof buf));
    if (n == 0) return Ok();
    KX_CHECK(sink(std::string_view(buf, n)));
  }
}

Result<std::string> ZipFile::Read(std::int64_t i, std::int64_t limit) const {
  std::string out;
  Entry e(Z(za_), i);
  KX_CHECK(e.Opened());
  char buf[64 * 1024];
  for (;;) {
    size_t want = sizeof buf;
    if (limit >= 0) {
      std::int64_t left = limit - static_cast<std::int64_t>(out.size());
      if (left <= 0) break;
      want = std::min<size_t>(want, static_cast<size_t>(left));
    }
    size_t n = KX_TRY(e.Read(buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace kx::mine::install::metainstaller
