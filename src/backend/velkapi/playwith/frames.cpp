#include "backend/velkapi/playwith/frames.h"

#include <charconv>
#include <cmath>

#include "backend/velkapi/friends/ws.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::velkapi::playwith {

namespace {

const json::Value* member(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

struct reportData {
  std::uint64_t host_user_id = 0;
  std::string connect_type;
  std::string status;
  std::string online_mod;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using D = reportData;
    return fields(field("host_user_id", &D::host_user_id), field("connect_type", &D::connect_type),
                  field("status", &D::status), field("online_mod", &D::online_mod, omitempty));
  }
};

struct reportFrame {
  std::string type = "play_with_report";
  std::string request_id;
  reportData data;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("type", &reportFrame::type), field("request_id", &reportFrame::request_id),
                  field("data", &reportFrame::data));
  }
};

struct listRequestFrame {
  std::string type = "play_with_list_request";
  std::string request_id;
  std::uint64_t host_user_id = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = listRequestFrame;
    return fields(field("type", &F::type), field("request_id", &F::request_id),
                  field("host_user_id", &F::host_user_id, omitempty));
  }
};

}  // namespace

std::string asString(const json::Value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) return strings::TrimSpace(Sprintf("%v", v->get<double>()));
  return strings::TrimSpace(v->dump());
}

std::int64_t asInt64(const json::Value* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return n;
  }
  return 0;
}

Member memberFromMap(const json::Value& obj) {
  Member m;
  m.UserID = static_cast<std::uint64_t>(std::max<std::int64_t>(0, asInt64(member(obj, "user_id"))));
  m.Nickname = strings::TrimSpace(asString(member(obj, "nickname")));
  m.Login = strings::TrimSpace(asString(member(obj, "login")));
  m.Avatar = strings::TrimSpace(asString(member(obj, "avatar")));
  m.PublicID = asInt64(member(obj, "public_id"));
  const json::Value* lic = member(obj, "has_license");
  m.HasLicense = lic && ((lic->is_boolean() && lic->get<bool>()) || (lic->is_number() && lic->get<double>() != 0));
  m.ConnectType = NormalizeConnectType(strings::TrimSpace(asString(member(obj, "connect_type"))));
  m.Status = strings::TrimSpace(asString(member(obj, "status")));
  return m;
}

std::vector<Member> membersFromAny(const json::Value* v) {
  std::vector<Member> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_object()) out.push_back(memberFromMap(e));
  return out;
}

void HandleWSMessage(std::string_view raw) { HandleWSMessage(DefaultStore(), raw); }

void HandleWSMessage(Store& store, std::string_view raw) {
  if (raw.empty()) return;
  auto parsed = json::Parse<json::Value>(raw);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& frame = *parsed;
  const std::string type = strings::TrimSpace(asString(member(frame, "type")));
  const bool list = type == "play_with_list";
  if (!list && type != "play_with_joined" && type != "play_with_report_ok" && type != "play_with_left") return;

  static const json::Value empty = json::Value::object();
  const json::Value* payload = &empty;
  if (const auto* d = member(frame, "data"); d && d->is_object() && !d->empty()) payload = d;
  else if (const auto* e = member(frame, "event"); e && e->is_object()) payload = e;

  if (std::int64_t host = asInt64(member(*payload, "host_user_id")); host > 0)
    store.SetRole("host", static_cast<std::uint64_t>(host));
  auto members = membersFromAny(member(*payload, "play_with"));
  // Only the full list may empty the group; an announcement without
  // members says nothing about the others.
  if (list || !members.empty()) store.SetMembers(members);
}

std::string newRequestID(std::string_view prefix) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch()).count();
  return Sprintf("%s-%d", prefix, ns);
}

Status Report(const Context& ctx, std::uint64_t hostUserID, std::string_view connectType, std::string_view status,
              std::string_view onlineMode) {
  reportFrame f;
  f.data.host_user_id = hostUserID;
  f.data.connect_type = NormalizeConnectType(strings::TrimSpace(connectType));
  f.data.status = strings::TrimSpace(status);
  if (hostUserID == 0 || f.data.connect_type.empty() || f.data.status.empty())
    return Fail(Error("invalid play_with_report payload"));
  f.data.online_mod = strings::ToLower(strings::TrimSpace(onlineMode));
  f.request_id = newRequestID("pwr");
  return friends::SendShared(ctx, f);
}

Status ReportDisconnect(const Context& ctx, std::uint64_t hostUserID, std::string_view connectType) {
  return Report(ctx, hostUserID, connectType, "disconnected", "");
}

Status RequestList(const Context& ctx, std::uint64_t hostUserID) {
  listRequestFrame f;
  f.request_id = newRequestID("pwl");
  f.host_user_id = hostUserID;
  return friends::SendShared(ctx, f);
}

}  // namespace kx::velkapi::playwith
