/*
 * Sends a request through a Transport and follows redirects until a response is to be handed over.
 * Do runs one RoundTrip per hop and gives the transport the RedirectSink's own sink, which
 * inspects each head before the caller's sink sees it. A redirect worth following leaves the next
 * request in next_, and Do picks it up for another turn. Errors raised by the caller's sink return
 * unwrapped, while others gain the method and a URL. Get, Post, PostJSON and PostForm build a
 * request and call Do without a sink, so the body comes back in the response.
 */
#include "platform/http/client.h"

#include <optional>

#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/errors.h"

namespace kx::http {

// Builds the leading word of Do's error texts: "POST" gives "Post", and an empty method counts as
// GET.
std::string MethodOp(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + strings::ASCIIToLower(method.substr(1));
}

namespace {

// Compared with via_, which is 1 for the first request, so a redirect in the tenth response is
// refused and no eleventh request goes out.
constexpr int kMaxRedirects = 10;

// Go's shouldCopyHeaderOnRedirect: credentials follow a redirect only to
// the same host or one of its subdomains.
bool keepsCredentials(const URL& initial, const URL& dest) {
  std::string ihost = strings::ASCIIToLower(initial.Hostname());
  std::string dhost = strings::ASCIIToLower(dest.Hostname());
  if (ihost == dhost) return true;
  // The dot check stops lookalike names. For example.com, api.example.com has '.' at index 15 - 11
  // - 1 = 3 and passes; badexample.com has 'd' at index 2 and fails.
  return dhost.size() > ihost.size() && dhost.ends_with(ihost) && dhost[dhost.size() - ihost.size() - 1] == '.';
}

// Go's refererForURL.
std::string referer(const URL& last, const URL& next, const std::string& explicitRef) {
  // Tested before explicitRef, so a step down from https to http gives an empty result even when
  // the caller set a Referer.
  if (last.scheme == "https" && next.scheme == "http") return {};
  if (!explicitRef.empty()) return explicitRef;
  URL r = last;
  // User info and fragment are removed so that neither reaches the next server.
  r.userinfo.clear();
  r.fragment.clear();
  return r.String();
}

// Sits between the transport and the caller's sink: decides at the head of
// each response whether it is a redirect to follow (its body is then
// discarded) and records which errors belong to the caller.
class RedirectSink {
 public:
  RedirectSink(const Client& c, Request& original, BodySink* user)
      : client_(c), original_(original), user_(user) {
    if (!user_) {
      // Without a caller's sink the body collects in body_. The buffer and the lambdas below hold
      // pointers into this object, so it must stay where it was built.
      buffer_ = BufferingSink(&body_, original.max_body, original.truncate_body, &truncated_);
      user_ = &buffer_;
    }
    sink_.on_head = [this](const Response& head) { return onHead(head); };
    sink_.on_data = [this](std::string_view chunk) -> Status {
      // Returning Ok drops the redirect's body without turning the hop into an error.
      if (follow_) return Ok();
      if (!user_->on_data) return Ok();
      auto st = user_->on_data(chunk);
      if (!st) userErr_ = st.error();
      return st;
    };
  }

  // Must run before each RoundTrip: it clears the last hop's decision, errors and buffered body.
  // cur is kept by pointer and has to outlive the hop.
  void startHop(const Request& cur, int via) {
    cur_ = &cur;
    via_ = via;
    follow_ = false;
    next_.reset();
    clientErr_.reset();
    userErr_.reset();
    body_.clear();
    truncated_ = false;
  }

  BodySink* sink() { return &sink_; }
  bool following() const { return follow_; }
  std::optional<Request>& next() { return next_; }
  const std::optional<Error>& userErr() const { return userErr_; }
  const std::optional<Error>& clientErr() const { return clientErr_; }
  const std::string& location() const { return location_; }
  bool gotHead() const { return gotHead_; }
  std::string takeBody() { return std::move(body_); }
  bool truncated() const { return truncated_; }

 private:
  Status onHead(const Response& head) {
    gotHead_ = true;
    // Deciding comes first, so the caller's on_head is not called for a redirect that is followed
    // or that fails.
    if (auto st = decide(head); !st) {
      clientErr_ = st.error();
      return st;
    }
    if (follow_) return Ok();
    if (!user_->on_head) return Ok();
    auto st = user_->on_head(head);
    if (!st) userErr_ = st.error();
    return st;
  }

  // Go's redirectBehavior and the request it builds for the next hop.
  Status decide(const Response& head) {
    const int code = head.status_code;
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return Ok();
    std::string loc = head.header.Get("Location");
    // A redirect status without a Location is treated as an ordinary response.
    if (loc.empty()) return Ok();
    const Request& cur = *cur_;
    std::string method = cur.method.empty() ? "GET" : cur.method;
    bool includeBody = true;
    if (code == 307 || code == 308) {
      // The body must be sent again: a stream cannot be.
      if (original_.body_source && original_.content_length != 0) return Ok();
    } else {
      includeBody = false;
      // A POST answered with 302 goes on as a GET without its body, while a HEAD stays a HEAD.
      if (method != "GET" && method != "HEAD") method = "GET";
    }
    // Stored before parsing, so that Do can name this target in the error if a later step fails.
    location_ = loc;
    auto base = ParseURL(cur.url);
    auto ref = ParseURL(loc);
    if (!base || !ref) {
      return Fail(Errorf("failed to parse Location header %q: %s", loc,
                         (!base ? base.error() : ref.error()).message()));
    }
    URL dest = base->ResolveReference(*ref);
    auto initial = ParseURL(original_.url);

    Request n;
    n.method = method;
    n.url = dest.String();
    n.ctx = cur.ctx;
    n.max_body = original_.max_body;
    n.truncate_body = original_.truncate_body;
    n.header = original_.header;
    if (initial && !keepsCredentials(*initial, dest)) {
      for (const char* k : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) n.header.Del(k);
    }
    if (includeBody) {
      n.body = original_.body;
      n.content_length = original_.content_length;
    } else {
      n.header.Del("Content-Type");
    }
    if (std::string ref2 = referer(*base, dest, original_.header.Get("Referer")); !ref2.empty()) {
      n.header.Set("Referer", ref2);
    }

    Status check = Ok();
    // A check_redirect hook replaces the built-in limit altogether, so it has to end endless
    // chains itself.
    if (client_.check_redirect) {
      check = client_.check_redirect(n, via_);
    } else if (via_ >= kMaxRedirects) {
      check = Fail(Errorf("stopped after %d redirects", kMaxRedirects));
    }
    if (!check) {
      // follow_ is still false here, so the redirect response and its body reach the caller like
      // any other.
      if (Is(check.error(), ErrUseLastResponse())) return Ok();  // hand this response over
      return check;
    }
    next_ = std::move(n);
    follow_ = true;
    return Ok();
  }

  const Client& client_;
  Request& original_;
  BodySink* user_;
  BodySink buffer_;
  BodySink sink_;
  std::string body_;
  bool truncated_ = false;

  const Request* cur_ = nullptr;
  int via_ = 0;
  bool follow_ = false;
  bool gotHead_ = false;
  std::optional<Request> next_;
  std::optional<Error> clientErr_;
  std::optional<Error> userErr_;
  std::string location_;
};

// Restores a request's context when a hop is done.
struct CtxSwap {
  // The request may be the caller's own object, so the timed context is put in only for one
  // RoundTrip and taken out again on every exit.
  Request& req;
  Context saved;
  CtxSwap(Request& r, const Context& c) : req(r), saved(r.ctx) { req.ctx = c; }
  ~CtxSwap() { req.ctx = saved; }
};

}  // namespace

Result<Response> Client::Do(Request& req, BodySink* sink) const {
  std::shared_ptr<Transport> tr = transport ? transport : DefaultTransport();
  std::optional<ScopedContext> timed;
  Context ctx = req.ctx;
  // Created once, outside the loop, so a single timeout covers the whole chain of redirects.
  if (timeout.count() > 0) {
    timed.emplace(req.ctx, timeout);
    ctx = timed->ctx();
  }

  RedirectSink rs(*this, req, sink);
  std::optional<Request> hop;  // requests after the first
  Request* cur = &req;
  for (int via = 1;; ++via) {
    rs.startHop(*cur, via);
    Result<Response> r = [&] {
      // The swap ends with this lambda, so the error handling below sees the caller's own context
      // in req.ctx again.
      CtxSwap swap(*cur, ctx);
      return tr->RoundTrip(*cur, rs.sink());
    }();
    if (!r) {
      // The caller gets its own sink's error back as it was, without method or URL.
      if (rs.userErr() && r.error().same(*rs.userErr())) return Fail(r.error());
      Error cause = r.error();
      std::string url = cur->url;
      if (rs.clientErr() && r.error().same(*rs.clientErr())) {
        if (!rs.location().empty()) url = rs.location();
      } else if (timed && ctx.Done() && !req.ctx.Done() && Is(cause, ErrDeadlineExceeded())) {
        cause = rs.gotHead()
                    ? Errorf("%w (Client.Timeout or context cancellation while reading body)", cause)
                    : Errorf("%w (Client.Timeout exceeded while awaiting headers)", cause);
      }
      return Fail(Errorf("%s %q: %w", MethodOp(cur->method), url, cause));
    }
    if (!rs.following()) {
      Response resp = std::move(*r);
      // With a caller's sink the data has already gone to on_data, so there is no buffered body to
      // move in.
      if (!sink) {
        resp.body = rs.takeBody();
        resp.truncated = rs.truncated();
      }
      // After redirects this is the URL that gave the response, not the one first asked for.
      resp.url = cur->url;
      return resp;
    }
    // During a hop the sink reads the current request, which may live in hop, so the next one is
    // built apart and moved in only now.
    hop = std::move(rs.next());
    cur = &*hop;
  }
}

Result<Response> Client::Get(const Context& ctx, std::string url) const {
  Request req(ctx, "GET", std::move(url));
  return Do(req);
}

Result<Response> Client::Post(const Context& ctx, std::string url, std::string content_type, std::string body) const {
  Request req(ctx, "POST", std::move(url));
  req.header.Set("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return Do(req);
}

// The text is sent as given; nothing here checks that it is valid JSON.
Result<Response> Client::PostJSON(const Context& ctx, std::string url, std::string json) const {
  return Post(ctx, std::move(url), "application/json", std::move(json));
}

Result<Response> Client::PostForm(const Context& ctx, std::string url, const Values& form) const {
  return Post(ctx, std::move(url), "application/x-www-form-urlencoded", form.Encode());
}

}  // namespace kx::http
