#include "backend/rtcbridge/videorecv.h"

#include <modules/video_coding/utility/vp9_uncompressed_header_parser.h>

#include <array>
#include <utility>

#include "backend/rtcbridge/h264.h"
#include "backend/rtcbridge/mux.h"
#include "core/json.h"
#include "core/strings.h"

namespace kx::rtcbridge {

std::string codecFromMime(std::string_view mime) {
  std::string m = strings::ToLower(mime);
  for (const char* c : {"vp8", "vp9", "h264", "av1"}) {
    if (strings::HasSuffix(m, std::string("/") + c)) return c;
  }
  if (auto slash = m.find('/'); slash != std::string::npos) return m.substr(slash + 1);
  return m;
}

std::string videoFormat::mime() const {
  if (codec == "vp8" || codec == "vp9") return "video/webm; codecs=\"" + codec + "\"";
  if (codec == "h264") return "video/mp4; codecs=\"" + avcCodecString(sps) + "\"";
  return "";
}

std::string videoFormat::codecString() const {
  if (codec == "vp8") return "vp8";
  // Always announced with this profile, level and depth: the page's
  // player only needs to know it is VP9.
  if (codec == "vp9") return "vp09.00.10.08";
  if (codec == "h264") return avcCodecString(sps);
  return codec;
}

namespace {

videoFrameInfo vp8Info(std::string_view f) {
  videoFrameInfo fi;
  fi.fmt.codec = "vp8";
  const auto* p = reinterpret_cast<const std::uint8_t*>(f.data());
  // Frame tag bit 0 clear (key frame) and the start code 9D 01 2A.
  if (f.size() < 10 || (p[0] & 1) != 0 || p[3] != 0x9d || p[4] != 0x01 || p[5] != 0x2a) return fi;
  fi.keyframe = true;
  fi.fmt.width = (p[6] | (p[7] << 8)) & 0x3fff;
  fi.fmt.height = (p[8] | (p[9] << 8)) & 0x3fff;
  return fi;
}

videoFrameInfo vp9Info(std::string_view f) {
  videoFrameInfo fi;
  fi.fmt.codec = "vp9";
  const auto hdr = ::webrtc::ParseUncompressedVp9Header(
      ::rtc::ArrayView<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
  if (!hdr || (hdr->show_existing_frame && *hdr->show_existing_frame) || !hdr->is_keyframe) return fi;
  fi.keyframe = true;
  fi.fmt.width = hdr->frame_width;
  fi.fmt.height = hdr->frame_height;
  return fi;
}

videoFrameInfo h264Info(std::string_view f) {
  videoFrameInfo fi;
  fi.fmt.codec = "h264";
  const H264Info info = inspectH264(f);
  fi.keyframe = info.keyframe;
  // An SPS too short to fill the avcC counts as none: the receiver keeps
  // the last one or waits for a keyframe that brings a usable one.
  if (info.sps.size() >= 4) {
    fi.fmt.sps = info.sps;
    if (auto size = spsSize(info.sps)) fi.fmt.width = size->width, fi.fmt.height = size->height;
  }
  fi.fmt.pps = info.pps;
  return fi;
}

struct fmtMsg {
  std::string t = "video_fmt";
  std::string id;
  std::int64_t gen = 0;
  std::string codec;
  std::string codec_string;
  int width = 0;
  int height = 0;
  std::string mode;
  std::string mime;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("t", &fmtMsg::t), field("id", &fmtMsg::id), field("gen", &fmtMsg::gen),
                  field("codec", &fmtMsg::codec), field("codec_string", &fmtMsg::codec_string),
                  field("width", &fmtMsg::width), field("height", &fmtMsg::height), field("mode", &fmtMsg::mode),
                  field("mime", &fmtMsg::mime, omitempty));
  }
};

struct endMsg {
  std::string t = "end";
  std::string id;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("t", &endMsg::t), field("id", &endMsg::id));
  }
};

struct queued {
  bool binary = false;
  std::string data;
};

}  // namespace

videoFrameInfo frameInfo(std::string_view codec, std::string_view frame) {
  if (codec == "vp8") return vp8Info(frame);
  if (codec == "vp9") return vp9Info(frame);
  if (codec == "h264") return h264Info(frame);
  videoFrameInfo fi;
  fi.fmt.codec = std::string(codec);
  return fi;
}

namespace {

// A hub frame's header in a buffer sized for the payload the caller
// appends, so each message is one allocation.
std::string frameHead(std::uint8_t type, std::uint8_t flags, std::string_view id, std::uint32_t u32,
                      size_t payloadSize) {
  std::string out = buildFrame(type, flags, id, u32, {});
  out.reserve(out.size() + payloadSize);
  return out;
}

}  // namespace

void setVideoStatsMembers(json::Value& obj, const videoStats& st) {
  obj["framesPerSecond"] = st.fps;
  obj["frameWidth"] = st.width;
  obj["frameHeight"] = st.height;
  obj["framesReceived"] = st.frames;
  obj["keyFramesDecoded"] = st.keyframes;
  obj["framesDropped"] = st.dropped;
  obj["decoderImplementation"] = "kxbridge/" + (st.mode.empty() ? std::string("idle") : st.mode);
}

bool applyVideoStats(json::Value& obj, const std::map<std::uint32_t, videoStats>& bySSRC) {
  if (!obj.is_object() || obj.value("type", "") != "inbound-rtp" || obj.value("kind", "") != "video") return false;
  const auto ssrc = obj.find("ssrc");
  if (ssrc == obj.end() || !ssrc->is_number_integer()) return false;
  const auto v = ssrc->get<std::int64_t>();
  if (v < 0 || v > 0xffffffffLL) return false;
  const auto it = bySSRC.find(static_cast<std::uint32_t>(v));
  if (it == bySSRC.end()) return false;
  setVideoStatsMembers(obj, it->second);
  return true;
}

videoRecv::videoRecv(HubSendFn hub, std::string sinkID, std::string codec, std::function<void()> pli,
                     const Clock& clock)
    : hub_(std::move(hub)), sinkID_(std::move(sinkID)), codec_(std::move(codec)), pli_(std::move(pli)),
      clock_(clock) {}

bool videoRecv::supported() const { return codec_ == "vp8" || codec_ == "vp9" || codec_ == "h264"; }

void videoRecv::onSample(const videoSample& s) {
  if (s.data.empty() || !supported()) return;
  videoFrameInfo fi = frameInfo(codec_, s.data);
  const bool key = fi.keyframe;
  const Time now = clock_.SteadyNow();

  std::array<queued, 3> out;
  size_t nOut = 0;
  std::uint32_t outMS = 0, durMS = 0, seq = 0;
  std::string mode;
  Time lastKey;
  bool withSets = false;  // "frames": the keyframe needs the parameter sets put in front
  std::string sps, pps;
  {
    std::unique_lock lk(mu_);
    ++frames_;
    if (key) ++keyframes_;
    if (fpsAt_ == Time{}) fpsAt_ = now;
    ++fpsCount_;
    if (now - fpsAt_ >= std::chrono::seconds(1)) {
      fps_ = static_cast<double>(fpsCount_) / std::chrono::duration<double>(now - fpsAt_).count();
      fpsCount_ = 0;
      fpsAt_ = now;
    }
    if (haveTS_ && !skipped_) {
      const std::uint32_t d = (s.rtpTimestamp - lastRTP_) / 90;
      if (d >= 1 && d <= 200) durMS_ = d;
    }
    lastRTP_ = s.rtpTimestamp;
    haveTS_ = true;

    if (mode_.empty()) {
      skipped_ = true;
      return;
    }
    if (needKey_ && !key) {
      skipped_ = true;
      lk.unlock();
      requestKey(false);
      return;
    }
    if (key) {
      needKey_ = false;
      lastKey_ = now;
      videoFormat& f = fi.fmt;
      if (codec_ == "h264") {
        if (f.sps.empty()) f.sps = cur_.sps;
        if (f.pps.empty()) f.pps = cur_.pps;
        if (f.width == 0) f.width = cur_.width, f.height = cur_.height;
        if (f.sps.empty() || f.pps.empty()) {
          needKey_ = true;
          skipped_ = true;
          lk.unlock();
          requestKey(false);
          return;
        }
      }
      if (!fmtSent_ || f.width != cur_.width || f.height != cur_.height || f.sps != cur_.sps ||
          f.pps != cur_.pps) {
        ++gen_;
        cur_ = std::move(f);
        fmtSent_ = true;
        fmtMsg m;
        m.id = sinkID_;
        m.gen = gen_;
        m.codec = codec_;
        m.codec_string = cur_.codecString();
        m.width = cur_.width;
        m.height = cur_.height;
        m.mode = mode_;
        if (mode_ == "mse") m.mime = cur_.mime();
        out[nOut++] = {false, json::Marshal(m)};
        if (mode_ == "mse") {
          std::string init = codec_ == "h264" ? fmp4Init(cur_.sps, cur_.pps, cur_.width, cur_.height)
                                              : webmInit(codec_ == "vp8" ? "V_VP8" : "V_VP9", cur_.width,
                                                         cur_.height);
          std::string msg = frameHead(kFrameInit, 0, sinkID_, 0, init.size());
          msg += init;
          out[nOut++] = {true, std::move(msg)};
        }
      }
    }
    if (!fmtSent_) {
      skipped_ = true;
      return;
    }
    if (segSeq_ > 0) outMS_ += durMS_;
    skipped_ = false;
    seq = ++segSeq_;
    outMS = outMS_;
    durMS = durMS_;
    mode = mode_;
    lastKey = lastKey_;
    if (mode_ == "frames" && codec_ == "h264" && key) {
      const H264Info in = inspectH264(s.data);
      if (in.sps.size() < 4 || in.pps.empty()) {
        withSets = true;
        sps = cur_.sps;
        pps = cur_.pps;
      }
    }
  }

  const std::uint8_t flag = key ? 1 : 0;
  if (mode == "frames") {
    const size_t n = withSets ? s.data.size() + sps.size() + pps.size() + 12 : s.data.size();
    std::string msg = frameHead(kFrameVideo, flag, sinkID_, outMS, n);
    if (withSets) {
      appendWithParams(msg, s.data, sps, pps);
    } else {
      msg += s.data;
    }
    out[nOut++] = {true, std::move(msg)};
  } else if (mode == "mse") {
    std::string msg;
    if (codec_ == "h264") {
      const size_t sample = avccSize(s.data);
      msg = frameHead(kFrameSegment, flag, sinkID_, outMS, kMoofSize + 8 + sample);
      appendFmp4SegmentHead(msg, seq, outMS, durMS, key, sample);
      appendAVCC(msg, s.data);
    } else {
      msg = frameHead(kFrameSegment, flag, sinkID_, outMS,
                           webmClusterSize(outMS, durMS, key, s.data.size()));
      appendWebmCluster(msg, outMS, durMS, key, s.data);
    }
    out[nOut++] = {true, std::move(msg)};
  }

  for (size_t i = 0; i < nOut; ++i) {
    if (!hub_ || !hub_(out[i].binary, std::move(out[i].data))) {
      {
        std::lock_guard lk(mu_);
        needKey_ = true;
        ++dropped_;
      }
      requestKey(false);
      return;
    }
  }
  // A running "mse" stream gets a fresh keyframe at least every 20 s.
  if (mode == "mse" && now - lastKey > std::chrono::seconds(20)) requestKey(false);
}

void videoRecv::end() {
  if (!supported() || !hub_) return;
  endMsg m;
  m.id = sinkID_;
  (void)hub_(false, json::Marshal(m));
}

void videoRecv::subscribed(const std::string& mode) {
  {
    std::lock_guard lk(mu_);
    if (mode != mode_) {
      fmtSent_ = false;
      needKey_ = true;
    }
    mode_ = mode;
  }
  requestKey(true);
}

void videoRecv::unsubscribed() {
  // Called with the hub's lock held: touches nothing but our own state.
  std::lock_guard lk(mu_);
  mode_.clear();
  fmtSent_ = false;
  needKey_ = true;
}

void videoRecv::keyframeRequest() {
  {
    std::lock_guard lk(mu_);
    needKey_ = true;
  }
  requestKey(true);
}

void videoRecv::requestKey(bool forced) {
  {
    std::lock_guard lk(mu_);
    const Time now = clock_.SteadyNow();
    const auto since = now - lastPLI_;
    if (!forced && since < std::chrono::milliseconds(500)) return;
    if (since < std::chrono::milliseconds(100)) return;
    lastPLI_ = now;
  }
  if (pli_) pli_();
}

videoStats videoRecv::stats() const {
  std::lock_guard lk(mu_);
  videoStats st;
  st.frames = frames_;
  st.keyframes = keyframes_;
  st.dropped = dropped_;
  st.fps = fps_;
  st.width = cur_.width;
  st.height = cur_.height;
  st.codec = codec_;
  st.mode = mode_;
  return st;
}

}  // namespace kx::rtcbridge
