/*
 * Runs single downloads against the loopback server and checks what remains: the record's status,
 * error and byte counts, the files in the output folder, the server's hits and the trace. Run
 * carries a task from enqueue to its final record, starting the manager if needed, so settings
 * such as timings must be in place before it is called. The tests together pin how tries are
 * spread over a task's addresses and which failures move on early. The end covers the address
 * list, the switching rule and the check of existing files on their own, without a manager.
 */
#include "backend/addons/downloader/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "backend/addons/downloader/download_fixture.h"
#include "support/env.h"

namespace kx::downloader::testing {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::Slurp;

// Run enqueues one task at a time, so outside a session each call drops the records of the one
// before. Tests that look at totals over several runs open a session.
class TransferTest : public DownloadFixture {
 protected:
  // Serves body at route with a status.
  void Serve(const std::string& route, int status, std::string body) {
    srv.Reply("GET", route, status, std::move(body));
  }
  // Runs one task to its end and returns its record.
  TaskSnapshot Run(DownloadTask t) {
    // A manager the test has already made is kept, together with its timings.
    if (!mgr) NewManager();
    mgr->Start();
    // Copied first, because the task is moved into Enqueue and its path is needed afterwards. The
    // result of the wait is ignored on purpose: many tests expect a failure and read it from the
    // record.
    const std::string path = t.Path;
    EXPECT_TRUE(mgr->Enqueue(std::move(t)));
    (void)WaitFor(path, 30s);
    auto s = mgr->TaskSnapshot(path);
    EXPECT_TRUE(s.has_value());
    // After a missing record the test goes on with an empty one, so its own checks fail instead of
    // the program crashing.
    return s.value_or(TaskSnapshot{});
  }
  // Only the target (when given) may be left in the output folder.
  void ExpectOnly(const std::vector<std::string>& files) { EXPECT_EQ(ListTree(tmp.path() + "/out"), files); }
};

TEST_F(TransferTest, FetchesIntoPlaceWithEveryDigestType) {
  const std::string body = "the quick brown fox jumps over the lazy dog";
  Serve("/f", 200, body);
  // With a hash but no type, SHA-1 is assumed. Type and hash are accepted in upper case too, and
  // with no hash the body is taken unchecked.
  struct Case {
    std::string type, hash;
  } cases[] = {
      {"", Sha1Hex(body)},
      {"sha1", Sha1Hex(body)},
      {"SHA256", Sha256Hex(body)},
      {"sha256", [&] {
         std::string h = Sha256Hex(body);
         // The cast to unsigned char keeps toupper defined, since a negative char is not a valid
         // argument.
         for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       }()},
      {"md5", Md5Hex(body)},
      {"", ""},
  };
  NewManager();
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE("type=" + c.type + " hash=" + c.hash);
    const std::string name = "f" + std::to_string(i++);
    auto s = Run(Task("/f", name, c.hash, c.type));
    EXPECT_EQ(s.Status, "done") << s.Error;
    EXPECT_EQ(Slurp(Out(name)), body);
    EXPECT_EQ(s.BytesDone, static_cast<std::int64_t>(body.size()));
  }
  // Nothing but the targets: every temporary file took a target's name.
  EXPECT_EQ(ListTree(tmp.path() + "/out").size(), std::size(cases));
}

TEST_F(TransferTest, TriesPerAddressAndFinalError) {
  srv.Reply("GET", "/a", 500, "boom-a");
  srv.Reply("GET", "/b", 500, "boom-b");
  NewManager();

  auto one = Run(Task("/a", "one"));
  EXPECT_EQ(one.Status, "failed");
  // A task with a single address gets five tries there.
  EXPECT_EQ(srv.Hits("/a"), 5);
  // The error carries the status, the reply's body and the address.
  EXPECT_EQ(one.Error, "http 500: boom-a (url=" + srv.url("/a") + ")");

  auto t = Task("/a", "two");
  // The list shrinks to two addresses: the blank entry is dropped, /a repeats the task's own URL,
  // and /b counts once despite the extra space.
  t.FallbackURLs = {" " + srv.url("/b"), "", srv.url("/a"), srv.url("/b")};
  auto two = Run(t);
  EXPECT_EQ(two.Status, "failed");
  // An address that has another behind it gets two tries; the last one gets the full five. The
  // error kept is the one from the last address.
  EXPECT_EQ(srv.Hits("/a"), 5 + 2);
  EXPECT_EQ(srv.Hits("/b"), 5);
  EXPECT_EQ(two.Error, "http 500: boom-b (url=" + srv.url("/b") + ")");
  // The record keeps showing the first address.
  EXPECT_EQ(two.Task.URL, srv.url("/a"));
  ExpectOnly({});
}

TEST_F(TransferTest, NotFoundMovesOnAtOnceServerErrorAfterBackOff) {
  std::mutex mu;
  std::vector<std::pair<std::string, SteadyClock::time_point>> hits;
  auto record = [&](int status) {
    // The status is captured by value because the parameter is gone by the time the server calls
    // the handler. The mutex and the list outlive the requests and are taken by reference.
    return [&, status](const HttpRequest& r, HttpResponseWriter& w) {
      {
        std::lock_guard lk(mu);
        hits.emplace_back(r.path, SteadyClock::now());
      }
      w.WriteHeader(status);
      w.Write("x");
    };
  };
  srv.Handle("GET", "/404", record(404));
  srv.Handle("GET", "/500", record(500));
  srv.Handle("GET", "/ok", record(200));

  // A back-off far longer than moving on at once can take, even on a
  // loaded machine, so the two cannot be mistaken for each other.
  const Duration backOff = 1s, atOnce = backOff / 2;
  Timings t = FastTimings();
  t.retryBase = backOff;
  // The cap must lie above the base; the 20ms of the fast timings would cut the one-second
  // back-off short.
  t.retryCap = 10s;
  t.retrySpread = 1ms;
  NewManager(t);

  // Runs one task that starts at the given route and falls back to /ok, then returns the routes in
  // order of arrival and the time between neighbours: three hits give two gaps.
  auto gapsFor = [&](const std::string& first) {
    {
      std::lock_guard lk(mu);
      hits.clear();
    }
    // The file is named after the route without its slash, so the two runs don't share a path.
    auto task = Task(first, first.substr(1));
    task.FallbackURLs = {srv.url("/ok")};
    auto s = Run(task);
    EXPECT_EQ(s.Status, "done") << s.Error;
    std::lock_guard lk(mu);
    std::vector<std::string> paths;
    for (auto& h : hits) paths.push_back(h.first);
    std::vector<Duration> gaps;
    for (size_t i = 1; i < hits.size(); ++i) gaps.push_back(hits[i].second - hits[i - 1].second);
    return std::make_pair(paths, gaps);
  };

  auto [p404, g404] = gapsFor("/404");
  EXPECT_EQ(p404, (std::vector<std::string>{"/404", "/ok"}));
  ASSERT_EQ(g404.size(), 1u);
  EXPECT_LT(g404[0], atOnce);

  auto [p500, g500] = gapsFor("/500");
  EXPECT_EQ(p500, (std::vector<std::string>{"/500", "/500", "/ok"}));
  ASSERT_EQ(g500.size(), 2u);
  EXPECT_GE(g500[0], backOff);  // the back-off of the first try
  EXPECT_LT(g500[1], atOnce);   // the second try used the address up: on at once
}

TEST_F(TransferTest, FailuresLeaveNothingBehind) {
  const std::string body(1000, 'z');
  // A body that ends early.
  srv.Handle("GET", "/short", [&](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "1000");
    w.Write(body.substr(0, 500));
    w.CloseConnection();
  });
  srv.Reply("GET", "/good", 200, body);
  NewManager();
  // Keeps all three failed records, so that the Failed count at the end reaches 3.
  mgr->BeginSession(true);

  struct Case {
    std::string name;
    DownloadTask task;
    std::string error;
    int hits;
    std::string route;
  };
  std::vector<Case> cases;
  cases.push_back({"short body", Task("/short", "short"), "download copy: unexpected EOF", 5, "/short"});
  // The right length for a SHA-1 digest but the wrong value, so only the comparison can fail.
  const std::string wrong = std::string(40, 'a');
  cases.push_back({"wrong hash", Task("/good", "hash", wrong, "sha1"),
                   "hash mismatch (sha1): got=" + Sha1Hex(body) + " want=" + wrong, 5, "/good"});
  // An unknown digest type doesn't stop the task before its first request: it too uses up all five
  // tries.
  cases.push_back({"unknown digest type", Task("/good", "type", wrong, "crc32"),
                   "unsupported hash type: \"crc32\" (use sha1|sha256|md5)", 5, "/good"});
  // Two cases share /good and the server's count runs on, so the expected number adds up: 5 after
  // the first, 10 after the second.
  int goodHits = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Run(c.task);
    EXPECT_EQ(s.Status, "failed");
    EXPECT_EQ(s.Error, c.error);
    if (c.route == "/good") {
      goodHits += c.hits;
      EXPECT_EQ(srv.Hits("/good"), goodHits);
    } else {
      EXPECT_EQ(srv.Hits(c.route), c.hits);
    }
  }
  // Neither targets nor temporary files survive, even where the whole body had arrived and only
  // the check failed.
  ExpectOnly({});
  EXPECT_EQ(mgr->Stats().Failed, 3);
}

// Without a digest the length is all that tells a cut body: one shorter
// than its Content-Length, a chunked one without its last chunk, or, with
// no length declared, one that ends before the task's size, fails as cut off
// (the downloads panel's "unexpected EOF") on every try and is never done.
TEST_F(TransferTest, CutBodiesWithoutADigestFail) {
  const std::string body(1000, 'q');
  // Sends the bytes exactly as given, so a test can write a reply whose framing is broken on
  // purpose.
  auto raw = [&](const std::string& route, std::string bytes) {
    srv.Handle("GET", route, [bytes](const HttpRequest&, HttpResponseWriter& w) { w.WriteRaw(bytes); });
  };
  raw("/declared", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body.substr(0, 600));
  // The chunk size is hexadecimal: 258 is 600 bytes. That chunk is complete, and only the closing
  // zero-length chunk is absent.
  raw("/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + body.substr(0, 600) + "\r\n");
  raw("/undeclared", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body.substr(0, 600));
  raw("/whole", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  // The task's size serves as a lower bound when no length is declared: 600 bytes against a size
  // of 1000 fail, while 1000 bytes against a size of 600 are done.
  struct Case {
    std::string route;
    std::int64_t size;
    bool done;
  } cases[] = {
      {"/declared", 0, false},   {"/declared", 1000, false}, {"/chunked", 0, false},
      {"/undeclared", 1000, false}, {"/whole", 1000, true},  {"/whole", 600, true},
      // Nothing tells where a body without a length or a size ends.
      {"/undeclared", 0, true},
  };
  NewManager();
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " size=" + std::to_string(c.size));
    const std::string name = "cut" + std::to_string(i++);
    DownloadTask t = Task(c.route, name);
    t.Size = c.size;
    // Routes are used by more than one case, so the hits are compared with the count before this
    // run.
    const int before = srv.Hits(c.route);
    auto s = Run(t);
    if (c.done) {
      EXPECT_EQ(s.Status, "done") << s.Error;
      EXPECT_TRUE(std::filesystem::exists(Out(name)));
      continue;
    }
    EXPECT_EQ(s.Status, "failed");
    EXPECT_EQ(s.Error, "download copy: unexpected EOF");
    EXPECT_EQ(srv.Hits(c.route) - before, 5);
    EXPECT_FALSE(std::filesystem::exists(Out(name)));
    // A waiting installer hears it as a failure, not as its file.
    auto waited = WaitFor(Out(name));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "download failed: " + Out(name) + ": download copy: unexpected EOF");
  }
}

TEST_F(TransferTest, StallFailsOnTheSecondStall) {
  kx::testing::EnvGuard env;
  // Set before the manager is made, so its limit is 1s from the start. The spaces are trimmed.
  env.Set("KESTROVA_DOWNLOAD_STALL_TIMEOUT", " 1s ");
  srv.Handle("GET", "/slow", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "1000");
    w.Write(std::string(100, 's'));
    w.Flush();
    w.Hang();
  });
  NewManager();
  ASSERT_EQ(mgr->StallTimeout(), 1s);

  const auto start = SteadyClock::now();
  auto s = Run(Task("/slow", "slow"));
  const auto took = SteadyClock::now() - start;
  EXPECT_EQ(s.Status, "failed");
  // Two requests and not five: a second stall ends the task even though tries are left.
  EXPECT_EQ(srv.Hits("/slow"), 2);
  EXPECT_EQ(s.Error, "download stalled: no data for 1s (url=" + srv.url("/slow") + ", got 100B)");
  // Two tries that each wait out the 1s limit take at least 2s; using all five tries would take at
  // least 5s.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 5s);
  ExpectOnly({});
  EXPECT_NE(TraceText().find("download stalled-giveup path=" + Out("slow")), std::string::npos);
}

TEST_F(TransferTest, StallMovesToTheNextAddressAtOnce) {
  srv.Handle("GET", "/slow", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "10");
    w.Write("12345");
    w.Flush();
    w.Hang();
  });
  srv.Reply("GET", "/ok", 200, "0123456789");
  NewManager();
  mgr->SetStallTimeout(300ms);
  auto t = Task("/slow", "f");
  t.FallbackURLs = {srv.url("/ok")};
  auto s = Run(t);
  EXPECT_EQ(s.Status, "done") << s.Error;
  // One stall is enough to leave an address when another is waiting, where a 500 would be tried
  // twice.
  EXPECT_EQ(srv.Hits("/slow"), 1);
  // The five bytes of the stalled try are not carried over; the second address delivers the file
  // from its beginning.
  EXPECT_EQ(Slurp(Out("f")), "0123456789");
}

TEST_F(TransferTest, SizesFeedTheTotals) {
  const std::string body(3000, 'b');
  // Chunked: no declared length.
  srv.Handle("GET", "/chunked", [&](const HttpRequest&, HttpResponseWriter& w) {
    w.Flush();
    w.Write(body);
  });
  srv.Reply("GET", "/sized", 200, body);
  NewManager();
  // The totals at the end add up all four runs, so no finished record may be dropped in between.
  mgr->BeginSession(true);

  struct Case {
    std::string route;
    std::int64_t size;
  } cases[] = {{"/chunked", 0}, {"/sized", 1000}, {"/sized", 5000}, {"/chunked", 1000}};
  int i = 0;
  std::int64_t done = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.route + " size=" + std::to_string(c.size));
    auto t = Task(c.route, "s" + std::to_string(i++));
    t.Size = c.size;
    auto s = Run(t);
    ASSERT_EQ(s.Status, "done") << s.Error;
    EXPECT_EQ(s.BytesDone, 3000);
    // A size larger than the reply stays the total; anything smaller gives
    // way to what arrived.
    EXPECT_EQ(s.BytesTotal, std::max<std::int64_t>(3000, c.size));
    done += 3000;
  }
  // Done is 4 x 3000 = 12000. Known is 14000, because the third task keeps its announced 5000
  // although only 3000 arrived.
  auto st = mgr->Stats();
  EXPECT_EQ(st.BytesDone, done);
  EXPECT_EQ(st.BytesKnown, 3000 + 3000 + 5000 + 3000);
}

TEST_F(TransferTest, RetryStartsTheCountsAgain) {
  std::atomic<int> n{0};
  const std::string body(2000, 'r');
  srv.Handle("GET", "/flaky", [&](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "2000");
    // The first request breaks off after 700 of 2000 bytes; later ones get the whole body.
    if (n.fetch_add(1) == 0) {
      w.Write(body.substr(0, 700));
      w.CloseConnection();
      return;
    }
    w.Write(body);
  });
  NewManager();
  auto t = Task("/flaky", "f");
  t.Size = 2000;
  auto s = Run(t);
  ASSERT_EQ(s.Status, "done") << s.Error;
  // The 700 bytes of the broken try are taken back, from the record and from the totals alike;
  // otherwise these would read 2700.
  EXPECT_EQ(s.BytesDone, 2000);
  EXPECT_EQ(s.BytesTotal, 2000);
  auto st = mgr->Stats();
  EXPECT_EQ(st.BytesDone, 2000);
  EXPECT_EQ(st.BytesKnown, 2000);
  EXPECT_NE(TraceText().find("download retry 1/5 path=" + Out("f")), std::string::npos);
}

TEST_F(TransferTest, RequestHeaders) {
  std::mutex mu;
  http::Header seen;
  srv.Handle("GET", "/h", [&](const HttpRequest& r, HttpResponseWriter& w) {
    std::lock_guard lk(mu);
    // The handler runs on the server's side, so the headers are copied under the lock and read
    // under it below.
    seen = r.header;
    w.Write("ok");
  });
  NewManager();
  auto t = Task("/h", "h");
  // Names and values are trimmed, and names match in any case, so "user-agent" sets User-Agent. An
  // entry with a blank name or a blank value is not sent.
  t.Headers = {{" x-token ", " abc "}, {"user-agent", "custom/2"}, {"X-Blank", "  "}, {" ", "v"}};
  auto s = Run(t);
  ASSERT_EQ(s.Status, "done") << s.Error;
  std::lock_guard lk(mu);
  // The task sets neither of these two. Asking for identity keeps the body uncompressed, so
  // lengths and digests apply to the bytes of the file itself.
  EXPECT_EQ(seen.Get("Accept"), "application/octet-stream");
  EXPECT_EQ(seen.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(seen.Get("User-Agent"), "custom/2");
  EXPECT_EQ(seen.Get("X-Token"), "abc");
  EXPECT_FALSE(seen.Has("X-Blank"));
}

TEST_F(TransferTest, UnreachableAddressMovesOn) {
  // A port nobody listens on: connection refused.
  std::string dead;
  {
    // The server exists just long enough to be given a free port; leaving the block closes it, and
    // the address is kept.
    kx::testing::HttpServer gone;
    dead = gone.url("/x");
  }
  srv.Reply("GET", "/ok", 200, "fine");
  NewManager();
  DownloadTask t = Task("/ok", "f");
  t.URL = dead;
  t.FallbackURLs = {srv.url("/ok")};
  auto s = Run(t);
  EXPECT_EQ(s.Status, "done") << s.Error;
  const std::string trace = TraceText();
  // The position is kept so that the cause is looked for behind this entry and not in an earlier
  // one.
  auto at = trace.find("download fallback path=" + Out("f") + " url=" + dead + " err=http do: Get ");
  EXPECT_NE(at, std::string::npos) << trace;
  EXPECT_NE(trace.find("connection refused", at), std::string::npos);
}

TEST_F(TransferTest, TimeLimits) {
  srv.Hang("GET", "/silent");
  // Bytes keep coming, so nothing stalls, but the whole try takes too long.
  srv.Handle("GET", "/drip", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Length", "100");
    for (int i = 0; i < 100; ++i) {
      w.Write("d");
      if (!w.Flush() || !w.Sleep(20ms)) return;
    }
  });
  srv.Reply("GET", "/ok", 200, "ok");
  Timings t = FastTimings();
  // Two separate limits: this one covers the wait for the reply's headers, the next one the whole
  // try.
  t.responseHeaderTimeout = 200ms;
  t.tryLimit = 300ms;
  NewManager(t);

  auto headers = Task("/silent", "h");
  headers.FallbackURLs = {srv.url("/ok")};
  auto s = Run(headers);
  EXPECT_EQ(s.Status, "done") << s.Error;
  // Silence before the headers moves on after a single request.
  EXPECT_EQ(srv.Hits("/silent"), 1);
  EXPECT_NE(TraceText().find("download fallback path=" + Out("h") + " url=" + srv.url("/silent") +
                             " err=http do: Get \"" + srv.url("/silent") +
                             "\": net/http: timeout awaiting response headers"),
            std::string::npos)
      << TraceText();

  auto drip = Task("/drip", "d");
  drip.FallbackURLs = {srv.url("/ok")};
  s = Run(drip);
  EXPECT_EQ(s.Status, "done") << s.Error;
  // The limit running out is tried again at the same address first.
  EXPECT_EQ(srv.Hits("/drip"), 2);
  EXPECT_NE(TraceText().find("download retry 1/2 path=" + Out("d") + " url=" + srv.url("/drip") +
                             " err=context deadline exceeded"),
            std::string::npos);
}

TEST_F(TransferTest, ProxiesFromTheEnvironmentAreNotUsed) {
  kx::testing::HttpServer proxy;
  proxy.HandlePrefix("", "/", [](const HttpRequest&, HttpResponseWriter& w) { w.Write("from the proxy"); });
  kx::testing::EnvGuard env;
  // Both spellings are set, so the test doesn't depend on which one a transport reads. The
  // exceptions are removed because an inherited one could bypass the proxy and hide its use.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.Set(v, proxy.url());
  for (const char* v : {"no_proxy", "NO_PROXY"}) env.Unset(v);
  srv.Reply("GET", "/direct", 200, "direct");
  NewManager();
  // Loopback written so that it does not look like loopback to the
  // transport, which would skip a proxy for it anyway.
  auto t = Task("/direct", "d");
  t.URL = "http://[::ffff:127.0.0.1]:" + std::to_string(srv.port()) + "/direct";
  auto s = Run(t);
  EXPECT_EQ(s.Status, "done") << s.Error;
  EXPECT_EQ(Slurp(Out("d")), "direct");
  // The right body alone would not rule out an earlier attempt through the proxy; this does.
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(TransferTest, SamePathQueuedTwiceRunsTwiceNeverTogether) {
  std::atomic<int> inFlight{0}, maxInFlight{0}, served{0};
  srv.Handle("GET", "/v", [&](const HttpRequest&, HttpResponseWriter& w) {
    int now = inFlight.fetch_add(1) + 1;
    int prev = maxInFlight.load();
    // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends once
    // the stored value is at least now.
    while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
    }
    // Holds each request open long enough for an overlapping second one to show up in the count.
    w.Sleep(100ms);
    w.Write("version-" + std::to_string(served.fetch_add(1) + 1));
    inFlight.fetch_sub(1);
  });
  NewManager();
  mgr->Start();
  // One batch however slowly the list is queued: its totals count both runs.
  mgr->BeginSession(true);
  ASSERT_TRUE(mgr->EnqueueAll({Task("/v", "same"), Task("/v", "same")}));
  // Both runs share one path, so a wait on it could return after the first. Counting the served
  // replies, for up to about five seconds, makes sure the second has begun.
  for (int i = 0; i < 500 && served.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(WaitFor(Out("same")));
  // The second run may still be finishing when the first is seen done.
  for (int i = 0; i < 500 && mgr->Stats().Completed < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(maxInFlight.load(), 1);
  EXPECT_EQ(mgr->Stats().Completed, 2);
  // The later run replaces the file of the earlier one.
  EXPECT_EQ(Slurp(Out("same")), "version-2");
}

TEST(UniqURLs, CollapsesBlanksAndRepeats) {
  // Entries are trimmed before they are compared, and the first occurrence decides the order, so
  // "b " falls to the earlier "b".
  EXPECT_EQ(uniqURLs(" a ", {"b", "", "a", "  ", "c", "b "}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(uniqURLs("  ", {"", " "}).empty());
}

// True means leaving the address at once, for failures another address may not share: a broken
// connection, 403, 404, 503, a wrong digest or a stall. A cut body, a 500 or 429 and an expired
// deadline are tried again first. A rename error stays false even when its text mentions a
// connection reset. The answer matters only while another address is left: with a single one, a
// wrong hash still gets five tries.
TEST(ShouldSwitch, ByKindOfFailure) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Errorf("http do: %w", Error("Get \"u\": EOF")), true},
      {Error("download copy: read tcp 1->2: read: connection reset by peer"), true},
      {Error("http 404: nope (url=u)"), true},
      {Error("http 403: (url=u)"), true},
      {Error("http 503: (url=u)"), true},
      {Error("http 500: (url=u)"), false},
      {Error("http 429: (url=u)"), false},
      {Error("hash mismatch (sha1): got=a want=b"), true},
      {Error("download copy: unexpected EOF"), false},
      {Error("rename: rename a b: connection reset"), false},
      {Errorf("%w (url=u, got 0B)", Errorf("%w: no data for 15s", ErrDownloadStalled())), true},
      {Error("unsupported hash type: \"x\" (use sha1|sha256|md5)"), false},
      {Error("context deadline exceeded"), false},
      {Error("TLS: handshake failure"), true},
  };
  for (auto& c : cases) EXPECT_EQ(shouldSwitchDownloadURL(c.err), c.want) << c.err.message();
}

class FileValidTest : public ::testing::Test {
 protected:
  kx::testing::TempDir tmp;
};

TEST_F(FileValidTest, Cases) {
  const std::string body = "payload";
  const std::string f = tmp.Write("f.bin", body);
  const std::string empty = tmp.Write("empty.bin", "");
  std::string upper = Sha1Hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Three outcomes are told apart: an error, a file that doesn't match, and a match. A missing
  // file is a plain false, while an empty one is an error. A digest of spaces counts as none, and
  // when a SHA-1 is given the SHA-256 is not consulted, so "0000" there does no harm.
  struct Case {
    std::string name, path, sha1, sha256;
    bool want;
    std::string err;
  } cases[] = {
      {"missing", tmp / "nope", Sha1Hex(body), "", false, ""},
      {"empty", empty, "", "", false, "zero size"},
      {"no digests", f, " ", "", true, ""},
      {"sha1", f, Sha1Hex(body), "", true, ""},
      {"sha1 any case, padded", f, " " + upper + " ", "", true, ""},
      {"sha1 wins over sha256", f, Sha1Hex(body), "0000", true, ""},
      {"sha1 wrong", f, Sha1Hex("other"), Sha256Hex(body), false, ""},
      {"sha256", f, "", Sha256Hex(body), true, ""},
      {"sha256 wrong", f, "", Sha256Hex("other"), false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FileValid(c.path, c.sha1, c.sha256);
    // A case that expects an error ends here, because the result holds no value to read.
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace kx::downloader::testing
