// Received video into the page's media-player segments: 600 frames of
// 1080p60 H.264 at 8 Mbit/s (made here with ffmpeg and x264) through the
// receiver's sample handling in "mse" mode into a hub that drops the
// bytes, against `ffmpeg -c copy` writing the same stream as fragmented
// MP4, measured in the same run; the same for VP9 into WebM beside it.
// The tool's time includes starting its process, as a remuxing step in a
// pipeline would pay it. Goal: mux ratio <= 0.5.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/rtcbridge/videorecv.h"
#include "backend/rtcbridge_video/clips.h"
#include "support/tempdir.h"
#include "timing.h"

namespace {

using namespace kx;
using namespace kx::rtcbridge;

bool run(const std::string& cmd) {
  if (std::system(cmd.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

// Our side: every frame through a receiver subscribed in "mse" mode; the
// hub keeps nothing but the byte count.
double ours(const std::string& codec, const std::vector<std::string>& frames, size_t& bytes) {
  return bench::TimeMs([&] {
    bytes = 0;
    videoRecv r(
        [&](bool, std::string d) {
          bytes += d.size();
          return true;
        },
        "bench/t0", codec, [] {});
    r.subscribed("mse");
    std::uint32_t ts = 0;
    for (const auto& f : frames) {
      r.onSample({f, ts});
      ts += 1500;
    }
  });
}

}  // namespace

int main() {
  kx::testing::TempDir dir;
  const std::string src = "-f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 600";
  const std::string h264 = dir / "in.h264", vp9 = dir / "in.ivf";
  if (!run("ffmpeg -v error -y " + src +
           " -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 8M -bf 0 -g 120 -x264-params aud=1 -f h264 " +
           h264) ||
      !run("ffmpeg -v error -y " + src +
           " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -b:v 8M -g 120 -f ivf " + vp9)) {
    return 1;
  }
  const auto auH264 = rtcbridge::testing::SplitAUs(kx::testing::Slurp(h264));
  const auto frVP9 = rtcbridge::testing::ReadIVF(kx::testing::Slurp(vp9));
  if (auH264.size() != 600 || frVP9.size() != 600) {
    std::fprintf(stderr, "frames: h264 %zu, vp9 %zu\n", auH264.size(), frVP9.size());
    return 1;
  }

  const std::string copyMP4 = "ffmpeg -v error -y -f h264 -framerate 60 -i " + h264 +
                              " -c copy -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof " +
                              (dir / "out.mp4");
  const std::string copyWebM = "ffmpeg -v error -y -i " + vp9 + " -c copy -f webm " + (dir / "out.webm");

  std::vector<double> oursH, toolH, oursV, toolV;
  size_t bytesH = 0, bytesV = 0;
  bool ok = true;
  for (int i = 0; i < 5; ++i) {
    oursH.push_back(ours("h264", auH264, bytesH));
    toolH.push_back(bench::TimeMs([&] { ok &= run(copyMP4); }));
    oursV.push_back(ours("vp9", frVP9, bytesV));
    toolV.push_back(bench::TimeMs([&] { ok &= run(copyWebM); }));
  }
  if (!ok) return 1;
  const double h = bench::Median(oursH), th = bench::Median(toolH);
  const double v = bench::Median(oursV), tv = bench::Median(toolV);
  std::printf("h264 -> fmp4: ours %.2f ms (%zu bytes), ffmpeg -c copy %.2f ms\n", h, bytesH, th);
  std::printf("vp9 -> webm:  ours %.2f ms (%zu bytes), ffmpeg -c copy %.2f ms\n", v, bytesV, tv);
  std::printf("mux ratio %.3f (vp9 into webm: %.3f)\n", h / th, v / tv);
  return 0;
}
