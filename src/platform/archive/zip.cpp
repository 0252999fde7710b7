/*
 * Reads zip entries through libzip, opened read-only from a path or from memory. Entries are
 * addressed by index: Name and Stat describe one, Locate turns a stored name into an index, and
 * Read and ReadTo pull its bytes through OpenEntry in chunks. libzip failures go through zipError,
 * and the error object must still be alive at that point.
 */
#include "platform/archive/zip.h"

#include <zip.h>

#include <algorithm>

namespace kx::archive {

namespace {

constexpr size_t kChunk = 64 * 1024;

// The default text belongs to ze, so it is copied into the Error before callers release ze with
// zip_error_fini.
Error zipError(zip_error_t* ze) {
  switch (zip_error_code_zip(ze)) {
    case ZIP_ER_CRC: return Error("zip: checksum error");
    case ZIP_ER_COMPNOTSUPP: return Error("zip: unsupported compression algorithm");
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS: return Error("zip: not a valid zip file");
    default: return Error(std::string("zip: ") + zip_error_strerror(ze));
  }
}

}  // namespace

// Frees the archive without trying to write anything back, which suits a read-only handle.
void ZipReader::Discard::operator()(zip_t* za) const { zip_discard(za); }

ZipReader::Entry::~Entry() {
  if (zf_) zip_fclose(zf_);
}

Result<size_t> ZipReader::Entry::Read(char* buf, size_t n) {
  zip_int64_t got = zip_fread(zf_, buf, n);
  if (got < 0) return Fail(zipError(zip_file_get_error(zf_)));
  return static_cast<size_t>(got);
}

Result<ZipReader> ZipReader::Open(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t ze;
    // zip_open reports only an integer code, so an error object is built from it for zipError to
    // read.
    zip_error_init_with_code(&ze, code);
    Error e = zipError(&ze);
    zip_error_fini(&ze);
    return Fail(std::move(e));
  }
  return ZipReader(za);
}

Result<ZipReader> ZipReader::OpenBytes(std::string_view bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) {
    Error e = zipError(&ze);
    zip_error_fini(&ze);
    return Fail(std::move(e));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!za) {
    // A failed open leaves the source with us; after a successful one the archive owns it, so it
    // must not be freed here.
    zip_source_free(src);
    Error e = zipError(&ze);
    zip_error_fini(&ze);
    return Fail(std::move(e));
  }
  zip_error_fini(&ze);
  return ZipReader(za);
}

std::int64_t ZipReader::Count() const { return zip_get_num_entries(za_.get(), 0); }

std::string ZipReader::Name(std::int64_t i) const {
  // An index out of range gives null, including Locate's -1, which the cast turns into a huge
  // number.
  const char* n = zip_get_name(za_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
  return n ? std::string(n) : std::string();
}

std::int64_t ZipReader::Locate(const std::string& name) const {
  return zip_name_locate(za_.get(), name.c_str(), ZIP_FL_ENC_RAW);
}

Result<ZipStat> ZipReader::Stat(std::int64_t i) const {
  const auto idx = static_cast<zip_uint64_t>(i);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_.get(), idx, ZIP_FL_ENC_RAW, &st) != 0) return Fail(zipError(zip_get_error(za_.get())));
  ZipStat out;
  // libzip marks which fields it filled in; an unmarked one keeps its ZipStat default.
  if (st.valid & ZIP_STAT_NAME) out.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) out.size = st.size;
  if (zip_file_get_external_attributes(za_.get(), idx, 0, &out.opsys, &out.externalAttributes) != 0) {
    return Fail(zipError(zip_get_error(za_.get())));
  }
  return out;
}

Result<ZipReader::Entry> ZipReader::OpenEntry(std::int64_t i) const {
  zip_file_t* zf = zip_fopen_index(za_.get(), static_cast<zip_uint64_t>(i), 0);
  if (!zf) return Fail(zipError(zip_get_error(za_.get())));
  return Entry(zf);
}

Status ZipReader::ReadTo(std::int64_t i, const std::function<Status(std::string_view chunk)>& sink) const {
  Entry e = KX_TRY(OpenEntry(i));
  char buf[kChunk];
  for (;;) {
    size_t n = KX_TRY(e.Read(buf, sizeof buf));
    if (n == 0) return Ok();
    // The chunk points into buf, which the next Read overwrites, so sink must copy what it keeps.
    // Chunks already delivered are not taken back if a later read fails.
    KX_CHECK(sink(std::string_view(buf, n)));
  }
}

Result<std::string> ZipReader::Read(std::int64_t i, std::int64_t limit) const {
  Entry e = KX_TRY(OpenEntry(i));
  std::string out;
  char buf[kChunk];
  for (;;) {
    size_t want = sizeof buf;
    if (limit >= 0) {
      // With limit 100000 the first read asks for 65536 bytes and, if that is filled, the second
      // for 34464. A limit of 0 returns an empty string once the entry has opened.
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

}  // namespace kx::archive
