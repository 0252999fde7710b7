// H.264 parsing of hostile input under AddressSanitizer: random buffers,
// every truncation of valid parameter sets and access units, and bit flips
// of them. Each input sits in a heap block of exactly its size, so a read
// past its end is reported. Exits non-zero on the first broken invariant.
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/rtcbridge/h264.h"
#include "backend/rtcbridge_video/bytes.h"

namespace {

using namespace kx::rtcbridge;
using kx::rtcbridge::testing::BitWriter;

int failures = 0;

void check(bool ok, const char* what, const std::vector<char>& in) {
  if (ok) return;
  if (++failures <= 5) {
    std::fprintf(stderr, "broken: %s on %zu bytes:", what, in.size());
    for (char c : in) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n");
  }
}

// The splitting rule stated byte by byte, to hold the fast splitter to.
std::vector<std::string_view> reference(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t n = b.size();
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool begun = false;
  while (i + 2 < n) {
    size_t sc = 0;
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      sc = 3;
    } else if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && i + 3 < n && p[i + 3] == 1) {
      sc = 4;
    } else {
      ++i;
      continue;
    }
    if (begun && start < i) out.push_back(b.substr(start, i - start));
    start = i + sc;
    begun = true;
    i = start;
  }
  if (begun && start < n) out.push_back(b.substr(start));
  if (!begun && n > 0) out.push_back(b);
  return out;
}

void run(const std::vector<char>& bytes) {
  // An exactly-sized heap copy: no slack for an overread to hide in.
  std::unique_ptr<char[]> heap(new char[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(heap.get(), bytes.data(), bytes.size());
  const std::string_view in(heap.get(), bytes.size());

  if (auto size = spsSize(in)) {
    check(size->width > 0 && size->width <= 16384 && size->height > 0 && size->height <= 16384, "size range",
          bytes);
  }
  size_t total = 0;
  for (auto nal : annexBNALs(in)) {
    check(nal.data() >= in.data() && nal.data() + nal.size() <= in.data() + in.size(), "view inside", bytes);
    check(!nal.empty(), "no empty unit", bytes);
    total += nal.size();
  }
  check(total <= in.size(), "units fit", bytes);
  check(annexBNALs(in) == reference(in), "same units as the byte-by-byte rule", bytes);
  const H264Info info = inspectH264(in);
  if (!info.sps.empty()) (void)spsSize(info.sps);
  check(avccSize(in) == toAVCC(in).size(), "avcc size", bytes);
  check(withParams(in, info.sps, info.pps).size() >= in.size(), "with params", bytes);
  (void)avcCodecString(in);
}

std::vector<char> vec(const std::string& s) { return {s.begin(), s.end()}; }

std::string sps(int profile, std::uint64_t w, std::uint64_t h, bool scaling) {
  BitWriter b;
  b.bits(profile, 8).bits(0, 8).bits(31, 8).ue(0);
  if (profile == 100) {
    b.ue(1).ue(0).ue(0).bits(0, 1).bits(scaling, 1);
    for (int i = 0; scaling && i < 8; ++i) {
      b.bits(1, 1);
      for (int j = 0; j < (i < 6 ? 16 : 64); ++j) b.se(j % 3 - 1);
    }
  }
  b.ue(0).ue(1).bits(0, 1).se(-2).se(3).ue(2).se(1).se(-1);
  b.ue(1).bits(0, 1).ue(w).ue(h).bits(1, 1).bits(1, 1).bits(1, 1).ue(0).ue(3).ue(0).ue(4).bits(0, 1);
  return b.nal(0x67);
}

}  // namespace

int main() {
  const std::string sc("\0\0\0\1", 4);
  std::vector<std::string> seeds = {sps(66, 19, 14, false), sps(100, 119, 67, true), sps(66, 0x1000000F, 14, false),
                                    sps(100, 0xffffffffu - 1, 0, true)};
  const size_t nSPS = seeds.size();
  for (size_t i = 0; i < nSPS; ++i) {
    seeds.push_back(sc + "\x09\x10" + sc + seeds[i] + sc + "\x68\xce\x3c\x80" + sc + "\x65\x88\x84\x00\x00\x03\x01");
  }

  size_t runs = 0;
  for (const auto& s : seeds) {
    for (size_t n = 0; n <= s.size(); ++n, ++runs) run(vec(s.substr(0, n)));
    for (size_t bit = 0; bit < 8 * s.size(); ++bit, ++runs) {
      auto v = vec(s);
      v[bit / 8] = static_cast<char>(v[bit / 8] ^ (1 << (bit % 8)));
      run(v);
    }
  }
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 300000; ++i, ++runs) {
    std::vector<char> v(rng() % 80);
    for (auto& c : v) {
      // Mostly zeros and ones so start codes and long Exp-Golomb runs are common.
      const auto r = rng() % 8;
      c = static_cast<char>(r < 3 ? 0 : r < 5 ? 1 : r == 5 ? 3 : rng());
    }
    if (!v.empty() && rng() % 2) v[0] = 0x67;
    run(v);
  }
  std::printf("%zu inputs, %d broken\n", runs, failures);
  return failures == 0 ? 0 : 1;
}
