#include "backend/rtcbridge/sdp.h"

#include <charconv>
#include <set>

#include "core/strings.h"

namespace kx::rtcbridge {

namespace {

// Lines without their "\r\n" or "\n".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool isDirection(std::string_view a) {
  return a == "sendrecv" || a == "sendonly" || a == "recvonly" || a == "inactive";
}

std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> sdpMedia::attr(std::string_view name) const {
  for (const auto& a : attrs) {
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == ':')
      return a.substr(name.size() + 1);
    if (a == name) return std::string();
  }
  return std::nullopt;
}

std::vector<std::string> sdpMedia::attrValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& a : attrs)
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == ':')
      out.push_back(a.substr(name.size() + 1));
  return out;
}

std::string sdpMedia::direction() const {
  for (const auto& a : attrs)
    if (isDirection(a)) return a;
  return "sendrecv";
}

const sdpMedia* sdpDoc::byMid(std::string_view mid) const {
  for (const auto& m : media)
    if (auto v = m.attr("mid"); v && *v == mid) return &m;
  return nullptr;
}

Result<sdpDoc> parseSDP(std::string_view text) {
  auto ls = lines(text);
  if (ls.empty() || !ls.front().starts_with("v=")) return Fail(Error("sdp: not a session description"));
  sdpDoc doc;
  for (auto l : ls) {
    if (l.size() < 2 || l[1] != '=') {
      if (l.empty()) continue;
      return Fail(Error("sdp: malformed line"));
    }
    if (l[0] == 'm') {
      sdpMedia m;
      auto rest = l.substr(2);
      m.media = std::string(rest.substr(0, rest.find(' ')));
      doc.media.push_back(std::move(m));
    } else if (l[0] == 'a' && !doc.media.empty()) {
      doc.media.back().attrs.emplace_back(l.substr(2));
    }
  }
  return doc;
}

std::string reverseDirection(std::string_view dir) {
  if (dir == "sendonly") return "recvonly";
  if (dir == "recvonly") return "sendonly";
  return std::string(dir);
}

int opusMaxBitrate(const sdpMedia& m) {
  std::set<std::string> opus;
  for (const auto& v : m.attrValues("rtpmap")) {
    auto f = strings::Fields(v);
    if (f.size() == 2 && strings::ToLower(f[1]).starts_with("opus/48000")) opus.insert(f[0]);
  }
  for (const auto& v : m.attrValues("fmtp")) {
    auto cut = strings::Cut(v, " ");
    if (!opus.contains(std::string(cut.before))) continue;
    for (const auto& p : strings::Split(cut.after, ";")) {
      auto kv = strings::Cut(p, "=");
      if (!strings::EqualFold(strings::TrimSpace(kv.before), "maxaveragebitrate")) continue;
      return number(strings::TrimSpace(kv.after)).value_or(0);
    }
  }
  return 0;
}

namespace {

// Sending is allowed when both may; receiving likewise.
std::string intersect(std::string_view mine, std::string_view offered) {
  const std::string rev = reverseDirection(offered);
  auto sends = [](std::string_view d) { return d == "sendrecv" || d == "sendonly"; };
  auto recvs = [](std::string_view d) { return d == "sendrecv" || d == "recvonly"; };
  const bool s = sends(mine) && sends(rev);
  const bool r = recvs(mine) && recvs(rev);
  return s && r ? "sendrecv" : s ? "sendonly" : r ? "recvonly" : "inactive";
}

std::optional<sdpDoc> parsed(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto d = parseSDP(text);
  if (!d) return std::nullopt;
  return std::move(*d);
}

}  // namespace

bool negotiationNeeded(const nnInput& in) {
  if (in.restart) return true;
  auto local = parsed(in.localSDP);
  auto remote = parsed(in.remoteSDP);
  if (!local) return !in.transceivers.empty() || in.hasDC;
  if (in.hasDC) {
    bool app = false;
    for (const auto& m : local->media) app = app || m.media == "application";
    if (!app) return true;
  }
  for (const auto& t : in.transceivers) {
    if (t.stopped) continue;
    const sdpMedia* l = t.mid ? local->byMid(*t.mid) : nullptr;
    if (!l) return true;
    if ((t.direction == "sendrecv" || t.direction == "sendonly") && t.msid) {
      auto m = l->attr("msid");
      if (!m || *m != *t.msid) return true;
    }
    const sdpMedia* r = remote ? remote->byMid(*t.mid) : nullptr;
    if (in.localType == "offer") {
      if (!r) return true;
      if (l->direction() != t.direction && l->direction() != reverseDirection(r->direction())) return true;
    } else {
      if (l->direction() != intersect(t.direction, r ? r->direction() : "sendrecv")) return true;
    }
  }
  return false;
}

namespace {

struct format {
  int pt = 0;
  std::string name;  // lower case
  int clock = 0;
  std::string params;
};

// The table entry a format of ours stands for, by name, clock and (for
// VP9 and H.264) the profile parameters.
std::optional<int> tableTarget(const format& f, const std::vector<codecEntry>& table) {
  auto param = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& p : strings::Split(f.params, ";")) {
      auto kv = strings::Cut(p, "=");
      if (strings::ASCIIEqualFold(strings::TrimSpace(kv.before), key))
        return strings::ASCIIToLower(strings::TrimSpace(kv.after));
    }
    return std::nullopt;
  };
  for (const auto& e : table) {
    auto name = strings::ASCIIToLower(e.mime.substr(e.mime.find('/') + 1));
    if (name != f.name || e.clock != f.clock) continue;
    if (name == "vp9" && param("profile-id").value_or("0") != "0") continue;
    if (name == "h264") {
      if (param("packetization-mode").value_or("0") != "1") continue;
      auto want = e.fmtp.substr(e.fmtp.rfind('=') + 1);
      if (param("profile-level-id").value_or("") != want) continue;
    }
    return e.pt;
  }
  return std::nullopt;
}

// An rtpmap, fmtp or rtcp-fb line with its payload types renumbered; any
// other line as it is.
template <class Map>
std::string renumberLine(std::string_view l, Map& mapped) {
  for (std::string_view pre : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
    if (!l.starts_with(pre)) continue;
    auto cut = strings::Cut(l.substr(pre.size()), " ");
    std::string rest(cut.after);
    if (pre == "a=fmtp:") {
      if (!rest.empty() && rest.find_first_not_of("0123456789/") == std::string::npos) {
        // RED names its redundant formats: "111/111".
        auto ns = strings::Split(rest, "/");
        for (auto& n : ns) n = mapped(n);
        rest = strings::Join(ns, "/");
      } else {
        // RTX names the format it repairs.
        auto ps = strings::Split(rest, ";");
        for (auto& p : ps) {
          auto kv = strings::Cut(p, "=");
          if (strings::TrimSpace(kv.before) == "apt")
            p = std::string(kv.before) + "=" + mapped(strings::TrimSpace(kv.after));
        }
        rest = strings::Join(ps, ";");
      }
    }
    std::string out = std::string(pre) + (cut.before == "*" ? std::string("*") : mapped(cut.before));
    if (cut.found) out += " " + rest;
    return out;
  }
  return std::string(l);
}

}  // namespace

std::string rewritePayloadTypes(std::string_view sdp, const std::vector<codecEntry>& table) {
  auto ls = lines(sdp);
  const bool crlf = sdp.find("\r\n") != std::string_view::npos;
  std::string out;
  out.reserve(sdp.size() + 64);
  size_t i = 0;
  auto emit = [&](std::string_view l) {
    out += l;
    out += crlf ? "\r\n" : "\n";
  };
  while (i < ls.size()) {
    if (!ls[i].starts_with("m=audio") && !ls[i].starts_with("m=video")) {
      if (!(i + 1 == ls.size() && ls[i].empty())) emit(ls[i]);
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < ls.size() && !ls[end].starts_with("m=")) ++end;
    // The section's formats.
    std::map<int, format> fmts;
    for (size_t j = i + 1; j < end; ++j) {
      auto l = ls[j];
      if (l.starts_with("a=rtpmap:")) {
        auto cut = strings::Cut(l.substr(9), " ");
        auto pt = number(cut.before);
        if (!pt) continue;
        auto parts = strings::Split(cut.after, "/");
        fmts[*pt].pt = *pt;
        fmts[*pt].name = strings::ASCIIToLower(parts[0]);
        fmts[*pt].clock = parts.size() > 1 ? number(parts[1]).value_or(0) : 0;
      } else if (l.starts_with("a=fmtp:")) {
        auto cut = strings::Cut(l.substr(7), " ");
        if (auto pt = number(cut.before)) fmts[*pt].params = std::string(cut.after);
      }
    }
    std::map<int, int> move;
    std::set<int> taken;
    for (auto& [pt, f] : fmts)
      if (auto t = tableTarget(f, table); t && !taken.contains(*t)) {
        move[pt] = *t;
        taken.insert(*t);
      }
    // Others keep their number when it is free, else take the first free
    // dynamic one.
    for (auto& [pt, f] : fmts) {
      if (move.contains(pt)) continue;
      int to = pt;
      if (taken.contains(to)) {
        to = 96;
        while (taken.contains(to) || (fmts.contains(to) && !move.contains(to) && to != pt)) {
          if (++to > 127) to = 35;
        }
      }
      move[pt] = to;
      taken.insert(to);
    }
    auto mapped = [&](std::string_view s) -> std::string {
      auto pt = number(s);
      if (!pt || !move.contains(*pt)) return std::string(s);
      return std::to_string(move[*pt]);
    };
    // m= line: the format list renumbered, order kept.
    {
      auto f = strings::Split(ls[i], " ");
      std::string m = f[0];
      for (size_t k = 1; k < f.size(); ++k) m += " " + (k >= 3 ? mapped(f[k]) : f[k]);
      emit(m);
    }
    for (size_t j = i + 1; j < end; ++j) emit(renumberLine(ls[j], mapped));
    i = end;
  }
  return out;
}

}  // namespace kx::rtcbridge
