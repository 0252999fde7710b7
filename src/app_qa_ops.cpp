// The named messenger and call operations of the QA control server.
#include "app_qa.h"
#include "backend/mine/modload/fsops.h"
#include "backend/server/calls/service.h"
#include "backend/server/messenger/service.h"
#include "core/goformat.h"
#include "core/strings.h"

namespace kx::launcher {

namespace {

struct msgArgs {
  std::uint64_t user_id = 0;
  std::uint64_t conversation_id = 0;
  std::string client_message_id;
  std::int64_t kind = 0;
  std::string body;
  std::string payload;
  std::uint64_t reply_to_id = 0;
  std::uint64_t message_id = 0;
  std::string emoji;
  std::optional<bool> on;
  std::int64_t seq = 0;
  std::int64_t after_seq = 0;
  std::int64_t before_seq = 0;
  std::int64_t limit = 0;
  std::string path;
  std::string kind_hint;
  std::uint64_t attachment_id = 0;
  bool preview = false;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using A = msgArgs;
    return fields(field("user_id", &A::user_id), field("conversation_id", &A::conversation_id),
                  field("client_message_id", &A::client_message_id), field("kind", &A::kind),
                  field("body", &A::body), field("payload", &A::payload), field("reply_to_id", &A::reply_to_id),
                  field("message_id", &A::message_id), field("emoji", &A::emoji), field("on", &A::on),
                  field("seq", &A::seq), field("after_seq", &A::after_seq), field("before_seq", &A::before_seq),
                  field("limit", &A::limit), field("path", &A::path), field("kind_hint", &A::kind_hint),
                  field("attachment_id", &A::attachment_id), field("preview", &A::preview));
  }
};

struct callArgs {
  std::uint64_t user_id = 0;
  std::uint64_t conversation_id = 0;
  std::string call_id;
  bool video = false;
  std::string reason;
  std::int64_t before = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using A = callArgs;
    return fields(field("user_id", &A::user_id), field("conversation_id", &A::conversation_id),
                  field("call_id", &A::call_id), field("video", &A::video), field("reason", &A::reason),
                  field("before", &A::before));
  }
};

// An empty body leaves every argument at its zero value.
template <class T>
Status decodeArgs(std::string_view body, T& out) {
  if (body.empty()) return Ok();
  return json::Unmarshal(body, out);
}

// A fixed acknowledgement beside the call's error, if any.
Outcome ack(std::string_view key, const Status& st) {
  return Outcome{json::Raw{"{" + json::Marshal(std::string(key)) + ":true}"},
                 st ? std::nullopt : std::optional<Error>(st.error())};
}

}  // namespace

Outcome qaMessengerBindings::msgOp(std::string_view op, std::string_view body) {
  msgArgs a;
  if (auto st = decodeArgs(body, a); !st) return Outcome::Err(st.error());
  auto* m = msg_;
  if (op == "read") return ack("read", m->MarkRead(a.conversation_id, a.seq));
  if (op == "send")
    return Outcome::From(m->SendMessage(a.conversation_id, a.client_message_id, a.kind, a.body, a.payload,
                                        a.reply_to_id));
  if (op == "edit") return Outcome::From(m->EditMessage(a.message_id, a.body));
  if (op == "list")
    return Outcome::From(m->ListMessages(a.conversation_id, a.before_seq, a.after_seq, 0, a.limit < 1 ? 50 : a.limit));
  if (op == "react") return Outcome::From(m->React(a.message_id, a.emoji, a.on.value_or(true) ? 1 : 0));
  if (op == "ready") return Outcome{json::Raw{std::string("{\"ready\":") + (m->IsReady() ? "true" : "false") + "}"}, {}};
  if (op == "outbox") return Outcome::Of(m->Outbox().value_or(std::vector<server::messenger::OutboxItem>{}));
  if (op == "unread") return Outcome::From(m->Unread());
  if (op == "upload") return Outcome::From(m->UploadAttachment(a.path, a.kind_hint));
  if (op == "config") return Outcome::From(m->GetConfig());
  if (op == "delete") return ack("deleted", m->DeleteMessage(a.message_id));
  if (op == "direct") return Outcome::From(m->CreateDirect(a.user_id));
  if (op == "download") return download(a.attachment_id, a.preview);
  if (op == "conversation") return Outcome::From(m->GetConversation(a.conversation_id));
  return Outcome::Err(Errorf("неизвестная операция мессенджера: %s", op));
}

// Fetches the attachment the way the window's page does, through the media
// route's own handler, and reports what came back.
Outcome qaMessengerBindings::download(std::uint64_t attachmentID, bool preview) {
  auto url = msg_->AttachmentURL(attachmentID, preview);
  if (!url) return Outcome::Err(url.error());
  webview::AssetRequest req;
  req.method = "GET";
  req.path = *url;
  req.rawPath = *url;
  const webview::AssetResponse resp = msg_->MediaHandler()(req);
  if (resp.status != 200) return Outcome::Err(Errorf("%s: http %d", *url, resp.status));
  struct fetched {
    std::string url;
    std::int64_t size = 0;
    std::string sha256;
    std::string content_type;
    static constexpr auto json_fields() {
      using namespace kx::json;
      return fields(field("url", &fetched::url), field("size", &fetched::size), field("sha256", &fetched::sha256),
                    field("content_type", &fetched::content_type));
    }
  };
  return Outcome::Of(fetched{*url, static_cast<std::int64_t>(resp.body.size()),
                             mine::modload::sha256Hex(resp.body), resp.Header("Content-Type")});
}

Outcome qaMessengerBindings::callsOp(std::string_view op, std::string_view body) {
  namespace api = velkapi::calls;
  callArgs a;
  if (auto st = decodeArgs(body, a); !st) return Outcome::Err(st.error());
  // The capability first, for every name: its uplink wait is not part of
  // the request's limit.
  const api::Capability cap = calls_ ? calls_->Capability() : api::Capability{};
  auto [ctx, cancel] = WithTimeout(Context::Background(), callLimit_);
  struct release {
    CancelFunc c;
    ~release() { c(); }
  } done{cancel};
  if (op == "get") return Outcome::From(api::Get(ctx, a.call_id));
  if (op == "ice") return Outcome::From(api::ICE(ctx, a.call_id));
  if (op == "leave") return ack("left", api::Leave(ctx, a.call_id, a.reason));
  if (op == "start")
    return Outcome::From(api::Create(
        ctx, api::CreateReq{.conversation_id = a.conversation_id, .user_id = a.user_id, .video = a.video, .capability = cap}));
  if (op == "accept") {
    if (strings::TrimSpace(a.call_id).empty()) return Outcome::Err(Error("call_id required"));
    return Outcome::From(api::Accept(ctx, a.call_id, api::AcceptReq{.end_current = false, .capability = cap, .video = a.video}));
  }
  if (op == "active") return Outcome::From(api::Active(ctx));
  if (op == "decline") return ack("declined", api::Decline(ctx, a.call_id));
  if (op == "history") return Outcome::From(api::History(ctx, a.conversation_id, a.before));
  if (op == "capability") return Outcome::Of(cap);
  return Outcome::Err(Errorf("неизвестная операция звонков: %s", op));
}

}  // namespace kx::launcher
