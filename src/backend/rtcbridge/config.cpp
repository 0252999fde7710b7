/*
 * Turns the page's loosely shaped peer settings into the lists the stack is given. Server entries
 * go through parseURLs, which accepts both spellings of the URL field. Codec names are cleaned by
 * videoCodecs(), and codecTable() then expands such names into payload types and format
 * parameters.
 */
#include "backend/rtcbridge/config.h"

#include <algorithm>

#include "core/strings.h"

namespace kx::rtcbridge {

std::vector<std::string> parseURLs(const json::Raw& urls, const std::string& url) {
  std::vector<std::string> out;
  if (!urls.empty()) {
    std::string one;
    std::vector<std::string> many;
    // The single string is tried first, then the array. If neither decodes, urls adds nothing and
    // url is still read.
    if (json::Unmarshal(urls.bytes, one)) {
      if (auto t = strings::TrimSpace(one); !t.empty()) out.push_back(std::move(t));
    } else if (json::Unmarshal(urls.bytes, many)) {
      for (const auto& u : many)
        if (auto t = strings::TrimSpace(u); !t.empty()) out.push_back(std::move(t));
    }
  }
  if (auto t = strings::TrimSpace(url); !t.empty()) out.push_back(std::move(t));
  return out;
}

std::vector<iceServer> peerConfig::iceServers() const {
  std::vector<iceServer> out;
  for (const auto& s : ICEServers) {
    auto urls = parseURLs(s.URLs, s.URL);
    if (urls.empty()) continue;
    out.push_back({std::move(urls), s.Username, s.Credential});
  }
  return out;
}

std::vector<std::string> peerConfig::videoCodecs() const {
  std::vector<std::string> out;
  for (const auto& v : VideoCodecs) {
    auto name = strings::ToLower(strings::TrimSpace(v));
    if (name != "h264" && name != "vp8" && name != "vp9") continue;
    // Duplicates are found after trimming and lowercasing: " VP8", "vp8", "H264" gives vp8, h264.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  if (out.empty()) out.push_back("vp8");
  return out;
}

std::vector<codecEntry> codecTable(const std::vector<std::string>& videoNames) {
  std::vector<codecEntry> t = {{"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1"}};
  auto h264 = [](const char* profile) {
    return std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") + profile;
  };
  // Names must already be lower case, as videoCodecs() returns them; others add no entry.
  for (const auto& n : videoNames) {
    if (n == "vp8") t.push_back({"video/VP8", 96, 90000, 0, ""});
    else if (n == "vp9") t.push_back({"video/VP9", 98, 90000, 0, "profile-id=0"});
    else if (n == "h264") {
      // Each H.264 profile needs its own payload type, so "h264" alone yields five entries with
      // Opus.
      t.push_back({"video/H264", 127, 90000, 0, h264("42e01f")});
      t.push_back({"video/H264", 102, 90000, 0, h264("42001f")});
      t.push_back({"video/H264", 125, 90000, 0, h264("4d001f")});
      t.push_back({"video/H264", 123, 90000, 0, h264("64001f")});
    }
  }
  return t;
}

}  // namespace kx::rtcbridge
