// Streams made here with ffmpeg (libvpx, x264) go frame by frame through the
// receiver; what it hands the page is then read back by independent
// readers: ffprobe, mkvinfo, ffmpeg's remuxer and decoders.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "backend/rtcbridge/h264.h"
#include "backend/rtcbridge/hub.h"
#include "backend/rtcbridge/videorecv.h"
#include "backend/rtcbridge_video/clips.h"
#include "core/json.h"
#include "core/strings.h"
#include "support/fake_clock.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::rtcbridge {
namespace {

using namespace std::chrono_literals;
using kx::testing::ShellOutput;
using kx::testing::Slurp;
using kx::testing::TempDir;
using testing::ReadIVF;
using testing::SplitAUs;

struct Part {
  size_t first;  // index of its first frame
  int w, h;
};

struct Stream {
  std::string name;
  std::string codec;
  std::vector<std::string> frames;
  std::vector<Part> parts;  // one per picture size
  std::vector<std::string> files;  // the encoder's own output, per part
};

std::string WriteIVF(const std::string& fourcc, int w, int h, const std::vector<std::string>& frames) {
  auto le = [](std::string& s, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) s += static_cast<char>(v >> (8 * k));
  };
  std::string out = "DKIF";
  le(out, 0, 2), le(out, 32, 2), out += fourcc, le(out, w, 2), le(out, h, 2), le(out, 30, 4), le(out, 1, 4);
  le(out, frames.size(), 4), le(out, 0, 4);
  for (size_t i = 0; i < frames.size(); ++i) {
    le(out, frames[i].size(), 4), le(out, i, 8);
    out += frames[i];
  }
  return out;
}

const char* kSource = "-f lavfi -i testsrc2=size=%dx%d:rate=30 -frames:v %d";

std::string Source(int w, int h, int n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, kSource, w, h, n);
  return buf;
}

void AddPart(const TempDir& dir, Stream& s, const std::string& encoder, int w, int h, int n) {
  const std::string file = dir / (s.name + "-" + std::to_string(s.parts.size()) + (s.codec == "h264" ? ".h264" : ".ivf"));
  ShellOutput("ffmpeg -v error -y " + Source(w, h, n) + " " + encoder + " " + file);
  const std::string data = Slurp(file);
  auto frames = s.codec == "h264" ? SplitAUs(data) : ReadIVF(data);
  ASSERT_EQ(frames.size(), static_cast<size_t>(n)) << file;
  s.parts.push_back({s.frames.size(), w, h});
  s.files.push_back(file);
  s.frames.insert(s.frames.end(), frames.begin(), frames.end());
}

// One encoder thread: on frames this small libvpx's threads spin waiting
// for each other, and a clip took 4 CPU-s instead of 0.6 (far more on a
// loaded machine). The stream is VP8 all the same.
const std::string kVP8 = "-c:v libvpx -threads 1 -g 12 -b:v 400k -f ivf";
const std::string kVP9 = "-c:v libvpx-vp9 -g 12 -b:v 400k -deadline realtime -cpu-used 8 -f ivf";
std::string X264(const std::string& profile, const std::string& pixfmt) {
  return "-c:v libx264 -preset veryfast -bf 0 -g 12 -pix_fmt " + pixfmt + " -profile:v " + profile +
         " -x264-params aud=1 -f h264";
}

struct Sent {
  bool binary;
  std::string data;
};

// Feeds every frame 33 ms (3000 RTP ticks) apart to a receiver subscribed
// in mode and gives what it sent.
std::vector<Sent> Drive(const Stream& s, const std::string& mode) {
  kx::testing::FakeClock clock;
  std::vector<Sent> sent;
  videoRecv r(
      [&](bool bin, std::string d) {
        sent.push_back({bin, std::move(d)});
        return true;
      },
      "pc/" + s.name, s.codec, [] {}, clock);
  r.subscribed(mode);
  std::uint32_t ts = 12345;
  for (const auto& f : s.frames) {
    clock.Advance(33ms);
    r.onSample({f, ts});
    ts += 3000;
  }
  return sent;
}

std::string Payload(const Sent& m, std::uint8_t* type = nullptr) {
  auto f = parseFrame(m.data);
  EXPECT_TRUE(f);
  if (type) *type = f->type;
  return std::string(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
}

json::Value Probe(const std::string& file, const std::string& extra = "") {
  return json::Value::parse(ShellOutput("ffprobe -v error " + extra +
                                        " -show_entries stream=codec_name,width,height,profile,level"
                                        ":packet=pts,flags -of json " + file));
}

// Profile byte of an avc1 codec string, by the name ffprobe gives.
int ProfileIDC(const std::string& name) {
  static const std::map<std::string, int> kNames = {{"Baseline", 66}, {"Constrained Baseline", 66}, {"Main", 77},
                                                    {"High", 100}, {"High 4:4:4 Predictive", 244}};
  auto it = kNames.find(name);
  return it == kNames.end() ? -1 : it->second;
}

class Streams : public ::testing::Test {
 protected:
  TempDir dir;

  Stream Make(const std::string& name, const std::string& codec, const std::string& encoder,
              const std::vector<std::pair<int, int>>& sizes, int perPart) {
    Stream s{name, codec, {}, {}, {}};
    for (auto [w, h] : sizes) AddPart(dir, s, encoder, w, h, perPart);
    return s;
  }

  // "mse": one file per init segment (each with the segments behind it),
  // each read by ffprobe (and mkvinfo for WebM) with the right codec,
  // size, frame count, keyframes and times 0, 33, 66...
  void CheckMSE(const Stream& s) {
    SCOPED_TRACE(s.name + " mse");
    const auto sent = Drive(s, "mse");
    std::vector<std::string> files;
    std::vector<json::Value> fmts;
    for (const auto& m : sent) {
      if (!m.binary) {
        fmts.push_back(json::Value::parse(m.data));
        continue;
      }
      std::uint8_t type = 0;
      const std::string p = Payload(m, &type);
      if (type == kFrameInit) files.emplace_back();
      ASSERT_FALSE(files.empty()) << "segment before the init segment";
      files.back() += p;
    }
    ASSERT_EQ(files.size(), s.parts.size());
    ASSERT_EQ(fmts.size(), s.parts.size());
    const bool webm = s.codec != "h264";
    for (size_t i = 0; i < files.size(); ++i) {
      const Part& part = s.parts[i];
      const size_t n = (i + 1 < s.parts.size() ? s.parts[i + 1].first : s.frames.size()) - part.first;
      const std::string file = dir / (s.name + "-mse-" + std::to_string(i) + (webm ? ".webm" : ".mp4"));
      std::ofstream(file, std::ios::binary) << files[i];
      EXPECT_EQ(fmts[i]["gen"], i + 1);
      EXPECT_EQ(fmts[i]["width"], part.w);
      EXPECT_EQ(fmts[i]["height"], part.h);

      const auto probe = Probe(file);
      const auto& st = probe["streams"].at(0);
      EXPECT_EQ(st["codec_name"], webm ? s.codec : "h264");
      EXPECT_EQ(st["width"], part.w);
      EXPECT_EQ(st["height"], part.h);
      const auto& pkts = probe["packets"];
      ASSERT_EQ(pkts.size(), n);
      for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(pkts[k]["pts"], 33 * (part.first + k)) << k;
        const bool key = pkts[k]["flags"].get<std::string>()[0] == 'K';
        EXPECT_EQ(key, frameInfo(s.codec, s.frames[part.first + k]).keyframe) << k;
      }
      if (webm) {
        const std::string info = ShellOutput("mkvinfo -s " + file);
        EXPECT_TRUE(strings::Contains(info, "codec ID: " + std::string(s.codec == "vp8" ? "V_VP8" : "V_VP9"))) << info;
        EXPECT_TRUE(strings::Contains(info, "pixel width: " + std::to_string(part.w) + ", pixel height: " +
                                                std::to_string(part.h)))
            << info;
        // "I frame, track 1, timestamp 00:00:00.033000000, size ...": a
        // frame without a reference is a keyframe.
        size_t k = 0;
        for (const auto& line : strings::Split(info, "\n")) {
          const size_t at = line.find(" frame, track 1, timestamp ");
          if (at == std::string::npos) continue;
          const std::string ts = line.substr(at + 27, 18);
          const long ms = std::stol(ts.substr(0, 2)) * 3600000 + std::stol(ts.substr(3, 2)) * 60000 +
                          std::stol(ts.substr(6, 2)) * 1000 + std::stol(ts.substr(9, 3));
          EXPECT_EQ(ms, static_cast<long>(33 * (part.first + k))) << line;
          EXPECT_EQ(line[0] == 'I', frameInfo(s.codec, s.frames[part.first + k]).keyframe) << line;
          ++k;
        }
        EXPECT_EQ(k, n);
      } else {
        // The announced codec string names the profile and level ffprobe finds.
        const std::string cs = fmts[i]["codec_string"];
        ASSERT_EQ(cs.size(), 11u) << cs;
        EXPECT_EQ(std::stoi(cs.substr(5, 2), nullptr, 16), ProfileIDC(st["profile"])) << cs;
        EXPECT_EQ(std::stoi(cs.substr(9, 2), nullptr, 16), st["level"].get<int>()) << cs;
        EXPECT_EQ(fmts[i]["mime"], "video/mp4; codecs=\"" + cs + "\"");
        // The fragments remux without a complaint.
        EXPECT_EQ(ShellOutput("ffmpeg -v error -y -i " + file + " -c copy -f matroska " + file + ".mkv"), "");
        EXPECT_EQ(Probe(file + ".mkv")["packets"].size(), n);
      }
    }
  }

  // "frames": the type-3 payloads, put back into a raw stream, decode to
  // the same number of frames.
  void CheckFrames(const Stream& s) {
    SCOPED_TRACE(s.name + " frames");
    const auto sent = Drive(s, "frames");
    std::vector<std::string> payloads;
    for (const auto& m : sent) {
      if (!m.binary) continue;
      std::uint8_t type = 0;
      payloads.push_back(Payload(m, &type));
      EXPECT_EQ(type, kFrameVideo);
    }
    ASSERT_EQ(payloads.size(), s.frames.size());
    for (const auto& p : payloads) {
      const auto in = inspectH264(p);
      if (s.codec == "h264" && in.keyframe) {
        EXPECT_TRUE(!in.sps.empty() && !in.pps.empty());
      }
    }
    std::string file;
    if (s.codec == "h264") {
      file = dir / (s.name + "-frames.h264");
      std::string all;
      for (const auto& p : payloads) all += p;
      std::ofstream(file, std::ios::binary) << all;
    } else {
      file = dir / (s.name + "-frames.ivf");
      std::ofstream(file, std::ios::binary)
          << WriteIVF(s.codec == "vp8" ? "VP80" : "VP90", s.parts[0].w, s.parts[0].h, payloads);
    }
    const std::string count =
        ShellOutput("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + file);
    EXPECT_EQ(strings::TrimSpace(count), std::to_string(s.frames.size()));
  }

  // Every SPS of the encoder's output gives the size ffprobe reads.
  void CheckSPS(const Stream& s) {
    for (size_t i = 0; i < s.files.size(); ++i) {
      const std::string data = Slurp(s.files[i]);
      const auto st = Probe(s.files[i])["streams"].at(0);
      int seen = 0;
      for (auto nal : annexBNALs(data)) {
        if (nalType(nal) != 7) continue;
        ++seen;
        auto size = spsSize(nal);
        ASSERT_TRUE(size) << size.error().message();
        EXPECT_EQ(size->width, st["width"].get<int>()) << s.files[i];
        EXPECT_EQ(size->height, st["height"].get<int>()) << s.files[i];
      }
      EXPECT_GE(seen, 1);
    }
  }
};

// The sets only in the first access unit, as a sender that gives them
// once: every later keyframe needs the receiver's copy.
std::string WithoutSets(std::string_view au) {
  std::string out;
  forEachNAL(au, [&](std::string_view nal) {
    if (nalType(nal) != 7 && nalType(nal) != 8) out += std::string("\0\0\0\1", 4) + std::string(nal);
  });
  return out;
}

struct StreamCase {
  const char* name;
  std::string codec;
  std::string encoder;
  std::vector<std::pair<int, int>> sizes;  // a part per size, 20 frames each
  bool setsOnce = false;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamsOf : public Streams, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamsOf, ReadBackByIndependentReaders) {
  const StreamCase& c = GetParam();
  auto s = Make(c.name, c.codec, c.encoder, c.sizes, 20);
  if (c.setsOnce) {
    for (size_t i = 1; i < s.frames.size(); ++i) s.frames[i] = WithoutSets(s.frames[i]);
    size_t bare = 0;
    for (const auto& f : s.frames) {
      const auto in = inspectH264(f);
      if (in.keyframe && in.sps.empty()) ++bare;
    }
    ASSERT_GE(bare, 1u);
  }
  if (c.codec == "h264") CheckSPS(s);
  CheckMSE(s);
  CheckFrames(s);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, StreamsOf,
    ::testing::Values(StreamCase{"VP8", "vp8", kVP8, {{320, 240}}},
                      StreamCase{"VP8SizeChange", "vp8", kVP8, {{320, 240}, {176, 144}}},
                      StreamCase{"VP9", "vp9", kVP9, {{320, 240}}},
                      StreamCase{"VP9SizeChange", "vp9", kVP9, {{320, 180}, {352, 288}}},
                      StreamCase{"H264High", "h264", X264("high", "yuv420p"), {{320, 240}}},
                      StreamCase{"H264BaselineSetsOnlyAtTheStart", "h264", X264("baseline", "yuv420p"), {{352, 288}},
                                 true},
                      StreamCase{"H264High444", "h264", X264("high444", "yuv444p"), {{320, 240}}},
                      // 426 x 238 is no whole number of macroblocks: the SPS crops.
                      StreamCase{"H264SizeChangeAndCropping", "h264", X264("high", "yuv420p"), {{320, 240}, {426, 238}}}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kx::rtcbridge
