#include "platform/http/curl_transport.h"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/goformat.h"
#include "core/strings.h"
#include "platform/http/curl_error.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace kx::http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool isLoopbackHost(std::string_view h) {
  return h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "::1";
}

// One in-flight exchange; the libcurl callbacks get a pointer to it.
struct Transfer {
  Request* req = nullptr;
  BodySink* sink = nullptr;
  bool requested_gzip = false;

  Response head;
  bool head_done = false;
  std::string last_key;

  std::optional<Error> sink_err;
  std::optional<Error> src_err;

  size_t body_off = 0;   // into req->body
  std::int64_t sent = 0; // from req->body_source

  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

void finishHead(Transfer* t) {
  Response& h = t->head;
  h.content_length = -1;
  if (std::string cl = h.header.Get("Content-Length"); !cl.empty()) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) h.content_length = v;
  }
  if (t->requested_gzip && strings::ASCIIEqualFold(h.header.Get("Content-Encoding"), "gzip")) {
    h.header.Del("Content-Encoding");
    h.header.Del("Content-Length");
    h.content_length = -1;
    h.uncompressed = true;
  }
  h.url = t->req->url;
  t->head_done = true;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->head_done) return len;  // trailers
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    t->head = Response{};
    t->last_key.clear();
    auto sp = line.find(' ');
    t->head.proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : trim(line.substr(sp + 1));
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), code);
    t->head.status_code = code;
    std::string_view reason = rest.size() > 3 ? trim(rest.substr(3)) : std::string_view{};
    t->head.status = std::to_string(code) + " " + (reason.empty() ? StatusText(code) : std::string(reason));
    return len;
  }
  if (line.empty()) {
    if (t->head.status_code < 200 && t->head.status_code != 101) return len;  // interim response
    finishHead(t);
    if (t->sink->on_head) {
      if (auto st = t->sink->on_head(t->head); !st) {
        t->sink_err = st.error();
        return 0;
      }
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t->last_key.empty()) {
      auto vals = t->head.header.Values(t->last_key);
      if (!vals.empty()) {
        vals.back() += " ";
        vals.back() += trim(line);
        t->head.header.Del(t->last_key);
        for (auto& v : vals) t->head.header.Add(t->last_key, std::move(v));
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->last_key = CanonicalHeaderKey(trim(line.substr(0, colon)));
  t->head.header.Add(t->last_key, std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->req->ctx.Done()) return 0;
  if (t->sink->on_data) {
    if (auto st = t->sink->on_data(std::string_view(p, len)); !st) {
      t->sink_err = st.error();
      return 0;
    }
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t cap = size * n;
  Request& req = *t->req;
  if (!req.body_source) {
    size_t k = std::min(cap, req.body.size() - t->body_off);
    std::memcpy(buf, req.body.data() + t->body_off, k);
    t->body_off += k;
    return k;
  }
  auto r = req.body_source(buf, cap);
  if (!r) {
    t->src_err = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r > cap) {
    t->src_err = Error("http: body source overran its buffer");
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<std::int64_t>(*r);
  if (req.content_length >= 0) {
    if ((*r == 0 && t->sent < req.content_length) || t->sent > req.content_length) {
      t->src_err = Errorf("http: ContentLength=%d with Body length %d", req.content_length, t->sent);
      return CURL_READFUNC_ABORT;
    }
  }
  return *r;
}

int onSeek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req->body_source || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->req->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_off = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Status append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return Fail("http: out of memory");
  (void)list.release();
  list.reset(next);
  return Ok();
}

}  // namespace

struct CurlTransport::Impl {
  CurlOptions opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string origin;
  };
  std::mutex mu;
  std::vector<Slot> idle;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Impl*>(ud)->shareLocks[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* ud) {
    static_cast<Impl*>(ud)->shareLocks[data].unlock();
  }

  explicit Impl(CurlOptions o) : opts(std::move(o)) {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Connection caches are not safe to share across threads in libcurl;
    // DNS answers and TLS sessions are.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (auto& s : idle) destroy(s);
    curl_share_cleanup(share);
  }

  static void destroy(Slot& s) {
    if (s.easy) curl_easy_cleanup(s.easy);
    if (s.multi) curl_multi_cleanup(s.multi);
    s = Slot{};
  }

  Result<Slot> acquire(const std::string& origin) {
    {
      std::lock_guard lk(mu);
      for (size_t i = idle.size(); i-- > 0;) {
        if (idle[i].origin == origin) {
          Slot s = idle[i];
          idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
          return s;
        }
      }
      if (!idle.empty()) {
        Slot s = idle.front();
        idle.erase(idle.begin());
        return s;
      }
    }
    Slot s;
    s.multi = curl_multi_init();
    s.easy = curl_easy_init();
    if (!s.multi || !s.easy) {
      destroy(s);
      return Fail("http: cannot create a transfer handle");
    }
    return s;
  }

  void release(Slot s, std::string origin) {
    curl_easy_reset(s.easy);
    s.origin = std::move(origin);
    std::unique_lock lk(mu);
    if (static_cast<int>(idle.size()) < opts.max_idle) {
      idle.push_back(s);
      return;
    }
    lk.unlock();
    destroy(s);
  }

  void closeIdle() {
    std::vector<Slot> old;
    {
      std::lock_guard lk(mu);
      old.swap(idle);
    }
    for (auto& s : old) destroy(s);
  }

  Result<Response> roundTrip(Request& req, BodySink* userSink);
};

CurlTransport::CurlTransport(CurlOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
CurlTransport::~CurlTransport() = default;

Result<Response> CurlTransport::RoundTrip(Request& req, BodySink* sink) { return impl_->roundTrip(req, sink); }
void CurlTransport::CloseIdleConnections() { impl_->closeIdle(); }

Result<Response> CurlTransport::Impl::roundTrip(Request& req, BodySink* userSink) {
  if (auto e = req.ctx.Err()) return Fail(*e);
  auto parsed = ParseURL(req.url);
  if (!parsed) return Fail(parsed.error());
  URL u = std::move(*parsed);
  if (u.scheme != "http" && u.scheme != "https") {
    detail::CurlFailure f;
    f.code = CURLE_UNSUPPORTED_PROTOCOL;
    f.scheme = u.scheme;
    return Fail(detail::CurlError(f));
  }
  if (u.host.empty()) return Fail("http: no Host in request URL");
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!isToken(method)) return Fail(Errorf("net/http: invalid method %q", method));

  Transfer t;
  t.req = &req;
  std::string buffered;
  bool truncated = false;
  BodySink bufferSink;
  if (userSink) {
    t.sink = userSink;
  } else {
    bufferSink = BufferingSink(&buffered, req.max_body, req.truncate_body, &truncated);
    t.sink = &bufferSink;
  }

  // Request headers: ours first decide what libcurl must not add.
  Slist headers;
  for (const auto& [key, values] : req.header) {
    if (!isToken(key)) return Fail(Errorf("net/http: invalid header field name %q", key));
    if (key == "Content-Length" || key == "Transfer-Encoding") continue;
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos || v.find('\0') != std::string::npos) {
        return Fail(Errorf("net/http: invalid header field value for %q", key));
      }
      KX_CHECK(append(headers, v.empty() ? key + ";" : key + ": " + v));
    }
  }
  if (!req.header.Has("User-Agent") && !opts.user_agent.empty()) {
    KX_CHECK(append(headers, "User-Agent: " + opts.user_agent));
  }
  if (!req.header.Has("Accept")) KX_CHECK(append(headers, "Accept:"));
  KX_CHECK(append(headers, "Expect:"));

  const bool hasBody = req.HasBody();
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  const bool sendsBody = method != "HEAD" && (hasBody || bodyMethod);
  const std::int64_t bodyLen = req.body_source ? req.content_length : static_cast<std::int64_t>(req.body.size());
  if (sendsBody) {
    if (!req.header.Has("Content-Type")) KX_CHECK(append(headers, "Content-Type:"));
    if (bodyLen < 0) KX_CHECK(append(headers, "Transfer-Encoding: chunked"));
  }
  t.requested_gzip = !req.header.Has("Accept-Encoding") && !req.header.Has("Range") && method != "HEAD";

  const std::string origin = u.scheme + "://" + u.host;
  Slot slot = KX_TRY(acquire(origin));
  CURL* e = slot.easy;
  CURLM* m = slot.multi;

  URL target = u;
  target.fragment.clear();
  const std::string curlURL = target.String();

  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, curlURL.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.dial_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(opts.buffer_size));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  // Like Go, never send loopback traffic through a proxy from the environment.
  if (!opts.env_proxy || isLoopbackHost(u.Hostname())) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (t.requested_gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLen));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  // The transfer runs here, on the caller's thread; a context ending wakes
  // the poll so that the exchange is abandoned at once.
  CURLcode rc = CURLE_OK;
  bool canceled = false;
  if (CURLMcode mc = curl_multi_add_handle(m, e); mc != CURLM_OK) {
    release(slot, origin);
    return Fail(Errorf("http: %s", curl_multi_strerror(mc)));
  }
  {
    auto reg = req.ctx.OnDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      bool done = false;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          rc = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (mc != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        break;
      }
      if (req.ctx.Done()) {
        canceled = true;
        break;
      }
      if (running == 0) {  // finished without a message: treat as done
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }

  detail::CurlFailure f;
  f.code = rc;
  f.message = t.errbuf.data();
  {
    long v = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &v);
    f.os_errno = static_cast<int>(v);
    char* ip = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) f.remote_ip = ip;
    v = 0;
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &v);
    f.remote_port = static_cast<int>(v);
    ip = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip) f.local_ip = ip;
    v = 0;
    curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &v);
    f.local_port = static_cast<int>(v);
  }
  curl_multi_remove_handle(m, e);
  release(slot, origin);

  if (canceled) return Fail(*req.ctx.Err());
  if (t.sink_err && !Is(*t.sink_err, ErrAbortBody())) return Fail(*t.sink_err);
  if (t.src_err) return Fail(*t.src_err);
  if (rc != CURLE_OK && !t.sink_err) {
    if (auto ce = req.ctx.Err()) return Fail(*ce);
    f.scheme = u.scheme;
    f.host = u.Hostname();
    std::string port = u.Port();
    f.port = port.empty() ? (u.scheme == "https" ? 443 : 80) : std::atoi(port.c_str());
    f.connected = f.local_port != 0 || t.head_done;
    f.got_head = t.head_done;
    return Fail(detail::CurlError(f));
  }
  if (!t.head_done) {
    f.code = CURLE_WEIRD_SERVER_REPLY;
    return Fail(detail::CurlError(f));
  }
  Response resp = std::move(t.head);
  if (!userSink) {
    resp.body = std::move(buffered);
    resp.truncated = truncated;
  }
  return resp;
}

}  // namespace kx::http
