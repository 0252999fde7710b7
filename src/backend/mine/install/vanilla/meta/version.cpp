/*
 * Turns the loosely shaped parts of Mojang's version JSON into fixed types and back, and decides
 * whether rule-guarded entries apply on Linux. The codecs at the end accept the different shapes a
 * value may come in, such as a string or a list, a bare string or an object with rules, and a
 * wrapped or flat logging block. They write lists, arguments and logging back in a single shape.
 * Time values pass through the parse and format pair here, and catalog look-ups fall back to other
 * spellings of an id.
 */
#include "backend/mine/install/vanilla/meta/version.h"

#include <ctime>

#include "backend/mine/versionutil/versionutil.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "core/timestamp.h"

namespace kx::mine::install::vanilla::meta {
namespace {

std::string_view trimJSONSpace(std::string_view s) { return strings::Trim(s, " \t\r\n"); }

// Date, time, an optional fraction (accepted after the seconds whatever the
// layout, as Go does) and a zone in the given form; RFC 3339 also takes Z.
bool parseLayout(std::string_view s, bool colonZone, FlexTime& out) {
  auto t = ParseTimestamp(s, TimestampSyntax{.colonZone = colonZone, .layoutFraction = true});
  if (!t) return false;
  out.time = t->time;
  out.offsetSeconds = t->offsetSeconds;
  out.set = true;
  return true;
}

// The object form every argument entry is written in.
struct ArgumentObject {
  std::vector<Rule> rules;
  StringOrSlice value;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("rules", &ArgumentObject::rules, omitempty),
                  field("value", &ArgumentObject::value, nullempty));
  }
};

// Both shapes of a logging block: {"client": {...}} and the client record
// itself.
struct LoggingWire {
  // client is filled by the wrapped shape, the other three by the flat one. Being optional, they
  // let the decoder tell an absent field from an empty one.
  std::optional<LoggingClient> client;
  std::optional<std::string> argument;
  std::optional<LoggingFile> file;
  std::optional<std::string> type;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("client", &LoggingWire::client, omitempty), field("argument", &LoggingWire::argument, omitempty),
                  field("file", &LoggingWire::file, omitempty), field("type", &LoggingWire::type, omitempty));
  }
};

}  // namespace

// All conditions have to hold, and an absent or empty one does not restrict. An os name of
// "windows" fails and "linux" passes; an arch of "x86" fails, while other arch values are not
// tested.
bool ruleMatches(const Rule& r) {
  if (r.os) {
    std::string name = strings::ToLower(strings::TrimSpace(r.os->name));
    if (!name.empty() && name != "linux") return false;
    if (strings::ToLower(strings::TrimSpace(r.os->arch)) == "x86") return false;
  }
  // Optional features count as switched off, so a rule that requires one fails and a rule that
  // wants it false passes.
  for (const auto& [feature, required] : r.features)
    if (required) return false;
  return true;
}

// The last matching rule decides. An allow for everything followed by a disallow for linux gives
// false; with the disallow for osx instead, the result stays true. No rules at all means allowed,
// but a list in which none matches means not allowed.
bool allowedByRules(const std::vector<Rule>& rules) {
  if (rules.empty()) return true;
  bool allowed = false;
  for (const auto& r : rules)
    if (ruleMatches(r)) allowed = strings::ToLower(r.action) == "allow";
  return allowed;
}

// Blank text is not an error and gives a time with set still false.
Result<FlexTime> ParseFlexTime(std::string_view text) {
  std::string_view s = trimJSONSpace(text);
  FlexTime t;
  if (s.empty()) return t;
  // A zone with a colon, such as +02:00, is tried first, then the form +0200.
  if (parseLayout(s, true, t)) return t;
  if (parseLayout(s, false, t)) return t;
  return Fail(Errorf("parsing time %q as %q: cannot parse %q", s, "2006-01-02T15:04:05.000-0700", s));
}

std::string FormatFlexTime(const FlexTime& t) {
  if (!t.set) return "";
  // The offset is added to the instant so that gmtime_r yields the local clock: 10:00:00 UTC with
  // offset 19800 prints as 15:30:00+05:30. Fractions of a second are dropped, rounding down for
  // times before 1970 too.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time).time_since_epoch().count() + t.offsetSeconds;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (t.offsetSeconds == 0) return out + "Z";
  // The sign is printed apart from the digits, so hours and minutes come from the absolute value:
  // -12600 gives a = 12600, then 3 and 210 % 60 = 30, hence "-03:30".
  int a = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + buf;
}

std::string EncodeVersionFile(const VersionMeta& m) { return json::MarshalIndent(m, "", "  ") + "\n"; }

// The exact id is searched through the whole list before any other spelling, so an exact entry
// wins even when an alternative stands earlier. The entry is returned by value and stays usable
// after the manifest is gone.
std::optional<VersionRef> VersionManifest::FindByID(std::string_view raw) const {
  std::string_view want = trimJSONSpace(raw);
  if (want.empty()) return std::nullopt;
  auto lookup = [&](std::string_view id) -> std::optional<VersionRef> {
    for (const auto& v : versions)
      if (trimJSONSpace(v.id) == id) return v;
    return std::nullopt;
  };
  if (auto v = lookup(want)) return v;
  for (const auto& c : versionutil::CandidateIDs(want)) {
    if (c == want) continue;
    if (auto v = lookup(c)) return v;
  }
  return std::nullopt;
}

}  // namespace kx::mine::install::vanilla::meta

namespace kx::json {

using mine::install::vanilla::meta::ArgumentEntry;
using mine::install::vanilla::meta::ArgumentObject;
using mine::install::vanilla::meta::FlexTime;
using mine::install::vanilla::meta::Logging;
using mine::install::vanilla::meta::LoggingClient;
using mine::install::vanilla::meta::LoggingFile;
using mine::install::vanilla::meta::LoggingWire;
using mine::install::vanilla::meta::StringOrSlice;

// An unset time is written as null, which Decode turns back into an unset time.
void Codec<FlexTime>::Encode(Writer& w, const FlexTime& v) {
  if (v.IsZero()) w.Null();
  else w.String(mine::install::vanilla::meta::FormatFlexTime(v));
}

Status Codec<FlexTime>::Decode(Reader& r, FlexTime& v) {
  auto k = r.Peek();
  if (k == Reader::Kind::Null) {
    v = FlexTime{};
    return r.ReadNull();
  }
  if (k != Reader::Kind::String) {
    // The value is consumed before the error is returned, which leaves the reader past it rather
    // than at its start.
    KX_TRY(r.SkipValue());
    return Fail("json: cannot unmarshal " + std::string(Reader::KindName(k)) + " into Go value of type string");
  }
  std::string s;
  KX_CHECK(r.ReadString(s));
  v = KX_TRY(mine::install::vanilla::meta::ParseFlexTime(s));
  return Ok();
}

void Codec<StringOrSlice>::Encode(Writer& w, const StringOrSlice& v) {
  // The cast selects the codec of the plain vector instead of this one. A value read as "x" is
  // therefore written back as ["x"].
  json::Encode(w, static_cast<const std::vector<std::string>&>(v));
}

Status Codec<StringOrSlice>::Decode(Reader& r, StringOrSlice& v) {
  auto k = r.Peek();
  if (k == Reader::Kind::Null) {
    v.clear();
    return r.ReadNull();
  }
  if (k == Reader::Kind::String) {
    std::string s;
    KX_CHECK(r.ReadString(s));
    v = StringOrSlice{std::move(s)};
    return Ok();
  }
  // The raw text is kept so that a value of the wrong kind, or a list with an element that is not
  // a string, can be quoted in the error.
  std::string_view raw = KX_TRY(r.SkipValue());
  if (k == Reader::Kind::Array) {
    std::vector<std::string> list;
    if (json::Unmarshal(raw, list)) {
      v = StringOrSlice(std::move(list));
      return Ok();
    }
  }
  return Fail("StringOrSlice: unexpected json: " + std::string(raw));
}

void Codec<Logging>::Encode(Writer& w, const Logging& v) { json::Encode(w, LoggingWire{.client = v.client}); }

Status Codec<Logging>::Decode(Reader& r, Logging& v) {
  LoggingWire wire;
  // Starting from the present value keeps it when the input has no client key. The flat fields are
  // looked at only when there is no client from either place.
  wire.client = v.client;
  KX_CHECK(json::Decode(r, wire));
  if (wire.client) {
    v.client = std::move(wire.client);
  } else if (wire.argument || wire.file || wire.type) {
    // Any one of the flat fields is enough to make a client record; the absent ones become empty
    // values.
    v.client = LoggingClient{wire.argument.value_or(""), wire.file.value_or(LoggingFile{}), wire.type.value_or("")};
  }
  return Ok();
}

// An argument read as a bare string is also written in the object form, with no rules.
void Codec<ArgumentEntry>::Encode(Writer& w, const ArgumentEntry& v) {
  json::Encode(w, ArgumentObject{v.rules, v.value});
}

Status Codec<ArgumentEntry>::Decode(Reader& r, ArgumentEntry& v) {
  auto k = r.Peek();
  switch (k) {
    case Reader::Kind::Null:
      v = ArgumentEntry{};
      return r.ReadNull();
    case Reader::Kind::String: {
      std::string s;
      KX_CHECK(r.ReadString(s));
      // A bare string gets an empty rule list, which allowedByRules accepts, so it applies
      // unconditionally.
      v = ArgumentEntry{{}, StringOrSlice{std::move(s)}};
      return Ok();
    }
    case Reader::Kind::Object: {
      ArgumentObject o;
      KX_CHECK(json::Decode(r, o));
      v = ArgumentEntry{std::move(o.rules), std::move(o.value)};
      return Ok();
    }
    default: {
      KX_TRY(r.SkipValue());
      return Fail("json: cannot unmarshal " + std::string(Reader::KindName(k)) +
                  " into Go value of type meta.ArgumentEntry");
    }
  }
}

}  // namespace kx::json
