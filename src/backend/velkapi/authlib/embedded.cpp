#include "backend/velkapi/authlib/embedded.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/strings.h"

// Generated from the jar chosen at configure time (cmake/embed.cmake).
extern "C" const unsigned char kx_authlib_jar_data[];
extern "C" const std::uint64_t kx_authlib_jar_size;

namespace kx::velkapi::authlib {

namespace {

std::mutex g_embeddedMu;
std::string_view g_override;
std::optional<Info> g_info;

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileClose {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

std::string readManifest(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_error_fini(&err);
  if (!src) return {};
  zip_error_init(&err);
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  zip_error_fini(&err);
  if (!za) {
    zip_source_free(src);
    return {};
  }
  // The first entry of that exact name, as a sequential reader would meet it.
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (!name || std::string_view(name) != "META-INF/MANIFEST.MF") continue;
    std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(za.get(), i, 0));
    if (!f) return {};
    std::string out;
    char buf[8192];
    for (;;) {
      zip_int64_t got = zip_fread(f.get(), buf, sizeof buf);
      if (got < 0) return {};
      if (got == 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  return {};
}

bool isDecimal(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string_view EmbeddedJar() {
  std::lock_guard lk(g_embeddedMu);
  if (!g_override.empty()) return g_override;
  return {reinterpret_cast<const char*>(kx_authlib_jar_data), static_cast<size_t>(kx_authlib_jar_size)};
}

std::string_view SetEmbeddedJar(std::string_view bytes) {
  std::lock_guard lk(g_embeddedMu);
  std::string_view prev = g_override;
  g_override = bytes;
  g_info.reset();
  return prev;
}

Info EmbeddedInfo() {
  std::string_view jar = EmbeddedJar();
  std::lock_guard lk(g_embeddedMu);
  if (!g_info)
    g_info = Info{ManifestVersion(jar), static_cast<std::int64_t>(jar.size()), sha256Hex(jar), "embedded"};
  return *g_info;
}

std::string ManifestVersion(std::string_view zipBytes) {
  std::string manifest = readManifest(zipBytes);
  std::string_view rest = manifest;
  constexpr std::string_view kKey = "Implementation-Version:";
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Lines longer than the reader's buffer end the scan, as they would
    // for a line reader with a 64 KiB cap.
    if (line.size() > 64 * 1024) return {};
    if (line.starts_with(kKey)) return strings::TrimSpace(line.substr(kKey.size()));
  }
  return {};
}

Result<Info> InspectJar(std::string_view path) {
  std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", p, errno));
  if (S_ISDIR(st.st_mode) || st.st_size < 1) return Fail("authlib.jar: пустой файл");
  std::string bytes = KX_TRY(ReadFile(p));
  if (bytes.empty()) return Fail("authlib.jar: пустой файл");
  std::string version = ManifestVersion(bytes);
  if (version.empty()) return Fail("authlib.jar: нет Implementation-Version в манифесте (не authlib-injector?)");
  return Info{std::move(version), static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes), "cached"};
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto as = strings::Split(strings::TrimSpaceView(a), ".");
  auto bs = strings::Split(strings::TrimSpaceView(b), ".");
  size_t n = std::max(as.size(), bs.size());
  as.resize(n);
  bs.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::uint64_t x = 0, y = 0;
    bool xn = as[i].empty() || isDecimal(as[i], x);
    bool yn = bs[i].empty() || isDecimal(bs[i], y);
    if (!xn || !yn) {
      int c = as[i].compare(bs[i]);
      if (c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace kx::velkapi::authlib
