#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <thread>

#include "core/context.h"
#include "core/goformat.h"
#include "platform/http/client.h"
#include "platform/http/curl_transport.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"
#include "support/http_server.h"

namespace kx::http {
namespace {

using namespace std::chrono_literals;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpServer srv;
  std::shared_ptr<CurlTransport> transport = std::make_shared<CurlTransport>();
  Client client{transport};
};

std::string gzipped(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Runs a request on its own thread and notes when it returned.
struct Pending {
  Result<Response> result = Fail("not run");
  SteadyClock::time_point returned;
  std::thread th;
  Pending(const Client& c, Request& req, BodySink* sink = nullptr) {
    th = std::thread([&, sink] {
      result = c.Do(req, sink);
      returned = SteadyClock::now();
    });
  }
  ~Pending() {
    if (th.joinable()) th.join();
  }
  void Join() { th.join(); }
};

// A one-shot signal between a handler or sink and the test body.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::lock_guard lk(mu);
    set = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return set; });
  }
};

// ---- cancellation and deadlines ----

TEST_F(HttpClientTest, CancelAbandonsSilentServerWithin100ms) {
  srv.Hang("GET", "/hang");
  struct Mode {
    const char* name;
    bool stall;  // accept the connection but never read the request
  };
  for (Mode mode : {Mode{"handler never answers", false}, Mode{"connection never read", true}}) {
    srv.SetStall(mode.stall);
    ScopedContext ctx(Context::Background());
    Request req(ctx, "GET", srv.url("/hang"));
    const size_t before = srv.Requests().size();
    const int conns = srv.Connections();
    Pending p(client, req);
    if (mode.stall) {
      for (int i = 0; i < 500 && srv.Connections() == conns; ++i) std::this_thread::sleep_for(2ms);
      ASSERT_GT(srv.Connections(), conns) << mode.name;
      std::this_thread::sleep_for(20ms);  // let the request reach the socket
    } else {
      ASSERT_TRUE(srv.WaitForRequests(before + 1)) << mode.name;
    }
    const auto cancelled = SteadyClock::now();
    ctx.Cancel();
    p.Join();
    EXPECT_LT(p.returned - cancelled, 100ms) << mode.name;
    ASSERT_FALSE(p.result) << mode.name;
    EXPECT_TRUE(Is(p.result.error(), ErrCanceled())) << mode.name;
    EXPECT_TRUE(IsCanceled(p.result.error()));
    EXPECT_EQ(p.result.error().message(), Sprintf("Get %q: context canceled", srv.url("/hang"))) << mode.name;
  }
  srv.SetStall(false);
}

TEST_F(HttpClientTest, DeadlinesEndTheExchange) {
  srv.Hang("GET", "/hang");
  srv.Handle("GET", "/slow-body", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "100");
    w.Write("partial");
    w.Flush();
    w.Hang();
  });
  struct Case {
    const char* name;
    const char* path;
    bool clientTimeout;
    std::string suffix;
    Duration limit;
  };
  // Without a deadline every case would hang until the test's own time-out;
  // the upper bound leaves a loaded machine ten times the limit. The body
  // case needs the head first, so its limit is long enough for that too.
  const Case cases[] = {
      {"context deadline", "/hang", false, "", 150ms},
      {"client timeout awaiting head", "/hang", true, " (Client.Timeout exceeded while awaiting headers)", 150ms},
      {"client timeout in body", "/slow-body", true,
       " (Client.Timeout or context cancellation while reading body)", 1s},
  };
  for (const auto& c : cases) {
    // Taken first: the deadline runs from the context's making.
    const auto start = SteadyClock::now();
    Client cl = client;
    Context ctx;
    std::optional<ScopedContext> timed;
    if (c.clientTimeout) {
      cl.timeout = c.limit;
    } else {
      timed.emplace(Context::Background(), c.limit);
      ctx = timed->ctx();
    }
    Request req(ctx, "GET", srv.url(c.path));
    auto r = cl.Do(req);
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << c.name;
    EXPECT_TRUE(IsTimeout(r.error())) << c.name;
    EXPECT_EQ(r.error().message(), Sprintf("Get %q: context deadline exceeded", srv.url(c.path)) + c.suffix);
    EXPECT_GE(took, c.limit) << c.name;
    EXPECT_LT(took, 10 * c.limit) << c.name;
  }
}

TEST_F(HttpClientTest, CancelWhileStreamingBodyStopsPromptly) {
  srv.Handle("GET", "/stream", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Write("first");
    w.Flush();
    w.Hang();
  });
  ScopedContext ctx(Context::Background());
  Request req(ctx, "GET", srv.url("/stream"));
  Latch gotFirst;
  BodySink sink;
  sink.on_data = [&](std::string_view) -> Status {
    gotFirst.Set();
    return Ok();
  };
  Pending p(client, req, &sink);
  ASSERT_TRUE(gotFirst.Wait());
  const auto cancelled = SteadyClock::now();
  ctx.Cancel();
  p.Join();
  EXPECT_LT(p.returned - cancelled, 100ms);
  ASSERT_FALSE(p.result);
  EXPECT_TRUE(Is(p.result.error(), ErrCanceled()));
}

// ---- bodies ----

TEST_F(HttpClientTest, SinkGetsHeadThenChunksAsTheyArrive) {
  // The server sends the next piece only after the client has seen the
  // previous one, so a client that buffered the body would stall here.
  auto seen = std::make_shared<std::vector<std::unique_ptr<Latch>>>();
  for (int i = 0; i < 4; ++i) seen->push_back(std::make_unique<Latch>());
  srv.Handle("GET", "/pieces", [seen](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("X-Piece-Count", "4");
    for (int i = 0; i < 4; ++i) {
      w.Write(Sprintf("piece-%d;", i));
      w.Flush();
      if (!(*seen)[i]->Wait(5s)) return;
    }
  });
  Request req(Context::Background(), "GET", srv.url("/pieces"));
  std::vector<std::string> events;
  BodySink sink;
  sink.on_head = [&](const Response& head) -> Status {
    events.push_back(Sprintf("head %d %s %s", head.status_code, head.status, head.header.Get("x-piece-count")));
    return Ok();
  };
  std::string body;
  size_t next = 0;
  sink.on_data = [&](std::string_view chunk) -> Status {
    body.append(chunk);
    events.push_back(std::string(chunk));
    while (next < 4 && body.find(Sprintf("piece-%d;", next)) != std::string::npos) (*seen)[next++]->Set();
    return Ok();
  };
  auto resp = client.Do(req, &sink);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(body, "piece-0;piece-1;piece-2;piece-3;");
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), "head 200 200 OK 4");
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(resp->status_code, 200);
}

TEST_F(HttpClientTest, HeadCallbackAbortsBeforeTheBody) {
  srv.Reply("GET", "/missing", 404, std::string(1 << 20, 'x'));
  const Error refused = Sentinel("bad status");
  int chunks = 0;
  BodySink sink;
  sink.on_head = [&](const Response& head) -> Status {
    if (head.status_code == 404) return Fail(Errorf("download: %w", refused));
    return Ok();
  };
  sink.on_data = [&](std::string_view) -> Status {
    ++chunks;
    return Ok();
  };
  Request req(Context::Background(), "GET", srv.url("/missing"));
  auto r = client.Do(req, &sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), refused));
  EXPECT_EQ(r.error().message(), "download: bad status");  // the sink's own error, not wrapped
  EXPECT_EQ(chunks, 0);

  // ErrAbortBody stops reading but the exchange counts as done.
  sink.on_head = [](const Response&) -> Status { return Fail(ErrAbortBody()); };
  Request again(Context::Background(), "GET", srv.url("/missing"));
  auto ok = client.Do(again, &sink);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status_code, 404);
  EXPECT_EQ(ok->content_length, 1 << 20);
  EXPECT_EQ(chunks, 0);
}

// An id taken from outside and escaped as a path segment reaches the server
// as that segment: ".." does not climb to the parent path on the way.
TEST_F(HttpClientTest, EscapedDotSegmentsStayInTheirSegment) {
  std::vector<std::string> seen;
  std::mutex mu;
  srv.HandlePrefix("GET", "/", [&](const HttpRequest& r, HttpResponseWriter& w) {
    std::lock_guard lk(mu);
    seen.push_back(r.path);
    w.Write("ok");
  });
  for (std::string id : {"..", ".", "a..b"}) {
    Request req(Context::Background(), "GET", srv.url("/payments/status/" + PathEscape(id)));
    ASSERT_TRUE(client.Do(req)) << id;
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/payments/status/%2E%2E", "/payments/status/%2E", "/payments/status/a..b"}));
}

TEST_F(HttpClientTest, SinkErrorMidBodyIsReturnedAsIs) {
  srv.Reply("GET", "/data", 200, std::string(512 * 1024, 'd'));
  const Error diskFull = Sentinel("write file: no space left on device");
  BodySink sink;
  size_t got = 0;
  sink.on_data = [&](std::string_view chunk) -> Status {
    got += chunk.size();
    if (got > 100 * 1024) return Fail(diskFull);
    return Ok();
  };
  Request req(Context::Background(), "GET", srv.url("/data"));
  auto r = client.Do(req, &sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().same(diskFull));
  EXPECT_LT(got, 512u * 1024);
}

TEST_F(HttpClientTest, BufferedBodyCap) {
  const std::string payload(1000, 'p');
  srv.Reply("GET", "/fixed", 200, payload);
  srv.Handle("GET", "/chunked", [&](const HttpRequest&, HttpResponseWriter& w) {
    w.Flush();
    w.Write(payload.substr(0, 400));
    w.Write(payload.substr(400));
  });
  struct Case {
    std::int64_t max;
    bool truncate;
    bool tooLarge;
    size_t keep;
  };
  const Case cases[] = {
      {2000, false, false, 1000}, {1000, false, false, 1000}, {999, false, true, 0},
      {10, true, false, 10},      {1000, true, false, 1000},
  };
  for (const char* path : {"/fixed", "/chunked"}) {
    for (const auto& c : cases) {
      Request req(Context::Background(), "GET", srv.url(path));
      req.max_body = c.max;
      req.truncate_body = c.truncate;
      auto r = client.Do(req);
      const std::string what = Sprintf("%s max=%d truncate=%t", path, c.max, c.truncate);
      if (c.tooLarge) {
        ASSERT_FALSE(r) << what;
        EXPECT_TRUE(Is(r.error(), ErrBodyTooLarge())) << what;
        EXPECT_EQ(r.error().message(), "http: response body too large") << what;
        continue;
      }
      ASSERT_TRUE(r) << what << ": " << r.error().message();
      EXPECT_EQ(r->body, payload.substr(0, c.keep)) << what;
      EXPECT_EQ(r->truncated, c.keep < payload.size()) << what;
    }
  }
}

TEST_F(HttpClientTest, ShortBodiesAreUnexpectedEOF) {
  srv.Handle("GET", "/short", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "100");
    w.Write("only ten b");
    w.CloseConnection();
  });
  srv.Handle("GET", "/short-chunked", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Write("some");
    w.Flush();
    w.CloseConnection();  // no terminating chunk
  });
  srv.Handle("GET", "/nothing", [](const HttpRequest&, HttpResponseWriter& w) { w.Drop(); });
  for (const char* path : {"/short", "/short-chunked"}) {
    for (bool streamed : {false, true}) {
      Request req(Context::Background(), "GET", srv.url(path));
      BodySink sink;
      sink.on_data = [](std::string_view) { return Ok(); };
      auto r = client.Do(req, streamed ? &sink : nullptr);
      ASSERT_FALSE(r) << path;
      EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF())) << path;
      EXPECT_EQ(r.error().message(), Sprintf("Get %q: unexpected EOF", srv.url(path)));
    }
  }
  auto r = client.Get(Context::Background(), srv.url("/nothing"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF()));
  EXPECT_EQ(r.error().message(), Sprintf("Get %q: EOF", srv.url("/nothing")));
}

TEST_F(HttpClientTest, ConnectionErrorsCarryGoTexts) {
  const int port = kx::testing::ClosedLoopbackPort();
  const std::string url = Sprintf("http://127.0.0.1:%d/x", port);
  auto r = client.Get(Context::Background(), url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            Sprintf("Get %q: dial tcp 127.0.0.1:%d: connect: connection refused", url, port));
  EXPECT_TRUE(IsConnRefused(r.error()));

  srv.Handle("GET", "/reset", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "100");
    w.Write("abc");
    w.ResetConnection();
  });
  auto reset = client.Get(Context::Background(), srv.url("/reset"));
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().message().find("connection reset by peer"), std::string::npos)
      << reset.error().message();
  EXPECT_EQ(KindOf(reset.error()), NetErrorKind::kReset);

  // TLS spoken to a plain HTTP server: the server's 400 is not a TLS record.
  auto tls = client.Get(Context::Background(), Sprintf("https://127.0.0.1:%d/", srv.port()));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message(), Sprintf("Get \"https://127.0.0.1:%d/\": tls: first record does not look like a TLS handshake", srv.port()));
  EXPECT_TRUE(IsTLS(tls.error()));

  auto scheme = client.Get(Context::Background(), "ftp://127.0.0.1/x");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// ---- redirects ----

TEST_F(HttpClientTest, RedirectsFollowGoRules) {
  srv.Reply("GET", "/r1", 302, "", {{"Location", "/r2"}});
  srv.Reply("GET", "/r2", 301, "", {{"Location", "final?x=1"}});
  srv.Handle("", "/final", [](const HttpRequest& r, HttpResponseWriter& w) {
    w.Write(r.method + " " + r.query + " body=" + r.body + " auth=" + r.header.Get("Authorization") +
            " referer=" + r.header.Get("Referer"));
  });
  srv.Reply("POST", "/see-other", 303, "", {{"Location", "/final"}});
  srv.Reply("POST", "/temporary", 307, "", {{"Location", "/final"}});
  srv.Handle("GET", "/elsewhere", [&](const HttpRequest&, HttpResponseWriter& w) {
    // Same server under another host name: credentials must not follow.
    w.Header().Set("Location", Sprintf("http://localhost:%d/final", srv.port()));
    w.WriteHeader(302);
  });

  auto r = client.Get(Context::Background(), srv.url("/r1"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "GET x=1 body= auth= referer=" + srv.url("/r2"));
  EXPECT_EQ(r->url, srv.url("/final?x=1"));
  EXPECT_EQ(srv.Hits("/r1") + srv.Hits("/r2") + srv.Hits("/final"), 3);

  struct Case {
    const char* method;
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"POST", "/see-other", "GET  body= auth=secret"},
      {"POST", "/temporary", "POST  body=payload auth=secret"},
      {"GET", "/elsewhere", "GET  body= auth="},
  };
  for (const auto& c : cases) {
    Request req(Context::Background(), c.method, srv.url(c.path));
    req.header.Set("Authorization", "secret");
    if (std::string(c.method) == "POST") req.body = "payload";
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->body.substr(0, c.want.size()), c.want) << c.path;
  }
}

TEST_F(HttpClientTest, RedirectLimitsAndChecks) {
  srv.Reply("GET", "/loop", 302, "again", {{"Location", "/loop"}});
  auto r = client.Get(Context::Background(), srv.url("/loop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(srv.Hits("/loop"), 10);  // like Go: the tenth redirect is not followed

  Client noFollow = client;
  int calls = 0;
  noFollow.check_redirect = [&](const Request& next, int via) -> Status {
    ++calls;
    EXPECT_EQ(next.url, srv.url("/loop"));
    EXPECT_EQ(via, 1);
    return Fail(ErrUseLastResponse());
  };
  auto last = noFollow.Get(Context::Background(), srv.url("/loop"));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->status_code, 302);
  EXPECT_EQ(last->body, "again");
  EXPECT_EQ(calls, 1);

  // A streamed body cannot be sent again, so a 307 is handed back.
  srv.Reply("PUT", "/moved", 307, "", {{"Location", "/elsewhere"}});
  Request put(Context::Background(), "PUT", srv.url("/moved"));
  std::string src = "streamed";
  put.body_source = [&](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, src.size());
    std::memcpy(buf, src.data(), n);
    src.erase(0, n);
    return n;
  };
  auto moved = client.Do(put);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status_code, 307);
  EXPECT_EQ(srv.Hits("/elsewhere"), 0);
}

// ---- requests on the wire ----

TEST_F(HttpClientTest, RequestHeadersAndBodies) {
  srv.HandlePrefix("", "/echo/", [](const HttpRequest& r, HttpResponseWriter& w) {
    w.Header().Set("content-TYPE", "text/plain");
    w.Header().Add("Set-Cookie", "a=1");
    w.Header().Add("Set-Cookie", "b=2");
    std::string out = r.method + "\n";
    for (const auto& [k, vs] : r.header) {
      if (k == "Host") continue;
      for (const auto& v : vs) out += k + ": " + v + "\n";
    }
    w.Write(out + "\n" + r.body);
  });

  Request get(Context::Background(), "GET", srv.url("/echo/get"));
  get.header.Set("x-custom-thing", "yes");
  auto g = client.Do(get);
  ASSERT_TRUE(g) << g.error().message();
  // Go's defaults: its User-Agent, transparent gzip, and no Accept or Expect.
  EXPECT_EQ(g->body,
            "GET\nAccept-Encoding: gzip\nUser-Agent: Go-http-client/1.1\nX-Custom-Thing: yes\n\n");
  EXPECT_EQ(g->header.Get("CONTENT-type"), "text/plain");
  EXPECT_EQ(g->header.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  auto p = client.PostJSON(Context::Background(), srv.url("/echo/json"), R"({"a":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body,
            "POST\nAccept-Encoding: gzip\nContent-Length: 7\nContent-Type: application/json\n"
            "User-Agent: Go-http-client/1.1\n\n{\"a\":1}");

  auto form = client.PostForm(Context::Background(), srv.url("/echo/form"), Values{{"q", "a b"}, {"n", "1"}});
  ASSERT_TRUE(form);
  EXPECT_NE(form->body.find("\n\nn=1&q=a+b"), std::string::npos) << form->body;

  Request empty(Context::Background(), "DELETE", srv.url("/echo/delete"));
  empty.header.Set("User-Agent", "custom/1");
  empty.header.Set("Accept", "application/json");
  auto d = client.Do(empty);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "DELETE\nAccept: application/json\nAccept-Encoding: gzip\nUser-Agent: custom/1\n\n");

  // Streamed upload with and without a known length.
  for (std::int64_t len : {std::int64_t{11}, std::int64_t{-1}}) {
    Request up(Context::Background(), "PUT", srv.url("/echo/up"));
    up.header.Set("Content-Type", "application/octet-stream");
    up.content_length = len;
    std::vector<std::string> parts{"hello", " ", "world"};
    size_t i = 0;
    up.body_source = [&](char* buf, size_t) -> Result<size_t> {
      if (i == parts.size()) return size_t{0};
      std::memcpy(buf, parts[i].data(), parts[i].size());
      return parts[i++].size();
    };
    auto u = client.Do(up);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_NE(u->body.find(len < 0 ? "Transfer-Encoding: chunked\n" : "Content-Length: 11\n"), std::string::npos)
        << u->body;
    EXPECT_TRUE(u->body.ends_with("\n\nhello world")) << u->body;
  }

  // A failing source fails the request with its error, in the url form.
  const Error readErr = Sentinel("read local file: input/output error");
  Request bad(Context::Background(), "POST", srv.url("/echo/bad"));
  bad.body_source = [&](char*, size_t) -> Result<size_t> { return Fail(readErr); };
  auto b = client.Do(bad);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), readErr));
  EXPECT_EQ(b.error().message(), Sprintf("Post %q: read local file: input/output error", srv.url("/echo/bad")));

  Request injected(Context::Background(), "GET", srv.url("/echo/x"));
  injected.header.Set("X-Bad", "a\r\nInjected: 1");
  auto inj = client.Do(injected);
  ASSERT_FALSE(inj);
  EXPECT_NE(inj.error().message().find("net/http: invalid header field value for \"X-Bad\""), std::string::npos);
}

TEST_F(HttpClientTest, ResponseHeaderNamesFromTheWireAreCaseInsensitive) {
  srv.Handle("GET", "/raw", [](const HttpRequest&, HttpResponseWriter& w) {
    w.WriteRaw("HTTP/1.1 201 Created\r\nx-lower-case: v1\r\nCONTENT-LENGTH: 2\r\nX-Multi: a\r\nx-multi: b\r\n\r\nok");
  });
  auto r = client.Get(Context::Background(), srv.url("/raw"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "201 Created");
  EXPECT_EQ(r->header.Get("X-Lower-Case"), "v1");
  EXPECT_EQ(r->header.Values("X-MULTI"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->content_length, 2);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpClientTest, GzipIsDecodedOnlyWhenWeAskedForIt) {
  const std::string text(5000, 'g');
  srv.Handle("GET", "/gz", [&](const HttpRequest& r, HttpResponseWriter& w) {
    if (r.header.Get("Accept-Encoding").find("gzip") == std::string::npos) {
      w.Write(text);
      return;
    }
    w.Header().Set("Content-Encoding", "gzip");
    w.Write(gzipped(text));
  });
  auto r = client.Get(Context::Background(), srv.url("/gz"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, text);
  EXPECT_TRUE(r->uncompressed);
  EXPECT_FALSE(r->header.Has("Content-Encoding"));
  EXPECT_EQ(r->content_length, -1);

  Request own(Context::Background(), "GET", srv.url("/gz"));
  own.header.Set("Accept-Encoding", "gzip");
  auto raw = client.Do(own);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, gzipped(text));
  EXPECT_FALSE(raw->uncompressed);
  EXPECT_EQ(raw->header.Get("Content-Encoding"), "gzip");

  // A ranged request is never transparently compressed (offsets would lie).
  Request ranged(Context::Background(), "GET", srv.url("/gz"));
  ranged.header.Set("Range", "bytes=0-");
  auto rr = client.Do(ranged);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->body, text);
  EXPECT_FALSE(rr->uncompressed);
}

// ---- transports ----

TEST_F(HttpClientTest, ConnectionsAreReusedAndTransportIsThreadSafe) {
  srv.Handle("GET", "/n", [](const HttpRequest& r, HttpResponseWriter& w) { w.Write(r.query); });
  for (int i = 0; i < 3; ++i) {
    auto r = client.Get(Context::Background(), srv.url(Sprintf("/n?%d", i)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(i));
  }
  EXPECT_EQ(srv.Connections(), 1);

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = client.Get(Context::Background(), srv.url(Sprintf("/n?%d-%d", t, i)));
        if (r && r->body == Sprintf("%d-%d", t, i)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_LE(srv.Connections(), 1 + 16);
}

// Counts what passes through and marks it, as a monitoring layer would.
class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  Result<Response> RoundTrip(Request& req, BodySink* sink) override {
    {
      std::lock_guard lk(mu_);
      urls_.push_back(req.url);
    }
    req.header.Set("X-Wrapped", "1");
    return inner_->RoundTrip(req, sink);
  }
  std::vector<std::string> urls() {
    std::lock_guard lk(mu_);
    return urls_;
  }

 private:
  std::shared_ptr<Transport> inner_;
  std::mutex mu_;
  std::vector<std::string> urls_;
};

struct DefaultTransportGuard {
  std::shared_ptr<Transport> saved = DefaultTransport();
  ~DefaultTransportGuard() { SetDefaultTransport(saved); }
};

TEST_F(HttpClientTest, WrappedDefaultTransportServesClientsWithoutOne) {
  DefaultTransportGuard guard;
  auto wrapper = std::make_shared<RecordingTransport>(DefaultTransport());
  auto prev = SetDefaultTransport(wrapper);
  EXPECT_EQ(prev, guard.saved);
  EXPECT_EQ(DefaultTransport(), wrapper);

  srv.Reply("GET", "/a", 302, "", {{"Location", "/b"}});
  srv.Handle("GET", "/b", [](const HttpRequest& r, HttpResponseWriter& w) { w.Write(r.header.Get("X-Wrapped")); });
  Client plain;  // no transport of its own
  auto r = plain.Get(Context::Background(), srv.url("/a"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "1");
  // Each hop of a redirect goes through the wrapper.
  EXPECT_EQ(wrapper->urls(), (std::vector<std::string>{srv.url("/a"), srv.url("/b")}));

  // A client with its own transport bypasses the default.
  auto direct = client.Get(Context::Background(), srv.url("/b"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body, "");
  EXPECT_EQ(wrapper->urls().size(), 2u);

  SetDefaultTransport(nullptr);
  EXPECT_NE(DefaultTransport(), wrapper);
}

TEST(HttpMethodOp, PrintsLikeGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "Get"}, {"POST", "Post"}, {"OPTIONS", "Options"}, {"", "Get"}, {"delete", "delete"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MethodOp(in), want);
}

}  // namespace
}  // namespace kx::http
