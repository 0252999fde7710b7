#include "backend/mine/install/metainstaller/client.h"

#include <algorithm>
#include <mutex>

#include "backend/addons/config/endpoint.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"

namespace kx::mine::install::metainstaller {

namespace {

// Shared by every client of the process: a base that failed is asked last
// until demoteFor has passed since its last failure.
struct FailingBases {
  std::mutex mu;
  std::map<std::string, WallTime> at;
};

FailingBases& failing() {
  static FailingBases f;
  return f;
}

struct Candidate {
  ComponentIndexVersion v;
  std::chrono::system_clock::time_point released;
};

void sortNewestFirst(std::vector<Candidate>& c) {
  std::sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.released > b.released; });
}

}  // namespace

Client New(const Options& opts) {
  Client c;
  c.Opts = opts;
  c.PrimaryBase = "https://meta." + std::string(config::kMainZone) + "/v1/";
  c.FallbackBases = {"https://meta." + std::string(config::kSecondZone) + "/v1/", opts.hosts.publicMeta};
  // A QA run may name one meta server of its own, asked alone, unless the
  // caller chose the public one itself.
  if (opts.hosts.publicMeta == kPublicMetaBase) {
    if (std::string qa = config::QABaseURL("KESTROVA_LOADER_META_URL"); !qa.empty()) {
      c.PrimaryBase = qa + "/";
      c.FallbackBases.clear();
    }
  }
  c.HTTPClient.timeout = opts.timings.clientTimeout;
  return c;
}

std::vector<std::string> Client::metaBases() const {
  std::vector<std::string> out;
  if (!strings::TrimSpace(PrimaryBase).empty()) out.push_back(PrimaryBase);
  for (const auto& b : FallbackBases) {
    if (strings::TrimSpace(b).empty() || b == PrimaryBase) continue;
    out.push_back(b);
  }
  if (out.empty()) out.push_back(Opts.hosts.publicMeta);
  return out;
}

Status Client::getWith(const Context& ctx, const std::string& url, const Decoder& decode) const {
  auto resp = HTTPClient.Get(ctx, url);
  if (!resp) return Fail(resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Fail(Errorf("GET %s: http %d", url, resp->status_code));
  }
  return decode(resp->body);
}

Status Client::getMetaWith(const Context& ctx, std::string_view path, const Decoder& decode) const {
  std::vector<std::string> bases = metaBases();
  WallTime now = clock().Now();
  std::vector<std::string> order, demoted;
  {
    auto& f = failing();
    std::lock_guard lock(f.mu);
    for (const auto& b : bases) {
      auto it = f.at.find(b);
      if (it != f.at.end() && now - it->second < Opts.timings.demoteFor) demoted.push_back(b);
      else order.push_back(b);
    }
  }
  order.insert(order.end(), demoted.begin(), demoted.end());

  std::optional<Error> last;
  for (const auto& base : order) {
    Status st = [&] {
      ScopedContext attempt(ctx, Opts.timings.metaAttempt);
      return getWith(attempt, base + std::string(path), decode);
    }();
    if (st) {
      auto& f = failing();
      std::lock_guard lock(f.mu);
      f.at.erase(base);
      return Ok();
    }
    if (auto err = ctx.Err()) return Fail(*err);
    last = st.error();
    if (st.error().message().find("http 404") == std::string::npos) {
      {
        auto& f = failing();
        std::lock_guard lock(f.mu);
        f.at[base] = clock().Now();
      }
      log::Printf("[metainstaller] мета %s недоступна (%v), пробуем резерв", base, st.error());
    }
  }
  return Fail(*last);
}

bool isCompatible(const ComponentIndexVersion& v, const std::map<std::string, std::string>& pins) {
  for (const auto& req : v.Requires) {
    if (req.Equals.empty()) continue;
    auto it = pins.find(req.UID);
    if (it == pins.end() || it->second.empty()) continue;
    if (it->second != req.Equals) return false;
  }
  return true;
}

std::chrono::system_clock::time_point parseTime(std::string_view text) {
  auto t = json::detail::parseTime(text);
  return t ? *t : std::chrono::system_clock::time_point{};
}

Result<std::vector<ComponentIndexVersion>> Client::ListCompatibleVersionsForMinecraft(
    const Context& ctx, std::string_view rawUID, std::string_view rawMC) const {
  std::string uid = strings::TrimSpace(rawUID);
  std::string mc = strings::TrimSpace(rawMC);
  if (uid.empty()) return Fail("empty uid");
  if (mc.empty()) return Fail("empty mcVersion");
  ComponentIndex idx;
  KX_CHECK(getMetaJSON(ctx, uid + "/index.json", idx));
  std::map<std::string, std::string> pins{{"net.minecraft", mc}};
  std::vector<Candidate> kept;
  for (auto& v : idx.Versions) {
    if (isCompatible(v, pins)) kept.push_back({v, parseTime(v.ReleaseTime)});
  }
  sortNewestFirst(kept);
  std::vector<ComponentIndexVersion> out;
  out.reserve(kept.size());
  for (auto& c : kept) out.push_back(std::move(c.v));
  return out;
}

Result<std::string> Client::chooseCompatible(const Context& ctx, std::string_view uid,
                                             const std::map<std::string, std::string>& pins) const {
  ComponentIndex idx;
  KX_CHECK(getMetaJSON(ctx, std::string(uid) + "/index.json", idx));
  std::vector<Candidate> kept;
  for (auto& v : idx.Versions) {
    if (isCompatible(v, pins)) kept.push_back({v, parseTime(v.ReleaseTime)});
  }
  if (kept.empty()) return Fail(Errorf("no compatible version for %s with constraints=%v", uid, pins));
  sortNewestFirst(kept);
  return kept.front().v.Version;
}

void resetFailingBases() {
  auto& f = failing();
  std::lock_guard lock(f.mu);
  f.at.clear();
}

std::map<std::string, WallTime> failingBasesSnapshot() {
  auto& f = failing();
  std::lock_guard lock(f.mu);
  return f.at;
}

}  // namespace kx::mine::install::metainstaller
