// The window hub against an independent WebSocket peer (python3-websockets)
// and its own client; timings are shrunk where the test waits on them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "backend/ipc/client.h"
#include "backend/ipc/server.h"
#include "core/log.h"
#include "shell/ws_peer.h"
#include "support/env.h"
#include "support/http_server.h"

namespace kx::ipc {
namespace {

using json::Value;
using namespace std::chrono_literals;

// What the hub's handlers saw, in order.
class Recorder {
 public:
  // The returned handler captures this, so the recorder has to outlive the hub it is registered
  // with. An entry joins the connection's window, the message type, the message's own window field
  // and the raw data with bars, so a window field that differs from the connection's would show as
  // a mismatch between the first and third parts.
  Handler Hook() {
    return [this](const std::string& window, const Message& m) {
      std::lock_guard lk(mu_);
      seen_.push_back(window + "|" + m.type + "|" + m.window + "|" + m.data.bytes);
      cv_.notify_all();
    };
  }
  // Waits until n entries are there and answers them.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    // The result of the wait is dropped on purpose: on a timeout the caller gets whatever has been
    // recorded, which can be fewer than n entries, and entries beyond n are returned too. Tests
    // therefore compare the size or the whole list.
    cv_.wait_for(lk, limit, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  // Guards seen_, which the hook appends to while the test's thread waits and copies it out.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Polls every 5 ms. The last call after the deadline counts a condition that came true during the
// final sleep, and gives a zero limit one check.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Each test gets a hub of its own, with rec registered as its first handler, and a separate peer
// process to talk to it.
class Hub : public ::testing::Test {
 protected:
  // Timings are handed over at the start, so a derived fixture changes them before it calls this.
  // A failed ASSERT here keeps the test body from running with a null hub.
  void SetUp() override {
    auto s = Server::Start(timings);
    ASSERT_TRUE(s) << s.error().message();
    hub = std::move(*s);
    hub->OnMessage(rec.Hook());
  }
  // The query goes in as it is, without escaping, so a test can pass percent-encoded blanks such
  // as %20 and have the hub decode them.
  std::string url(const std::string& query) const {
    return "ws://127.0.0.1:" + std::to_string(hub->Port()) + "/ipc?" + query;
  }
  std::string urlFor(const std::string& window) const { return url("token=" + hub->Token() + "&window=" + window); }
  // The extra keys travel with the request, but op, conn and url are overwritten here. The answer
  // carries "ok" for an admitted connection and the HTTP "status" for a refused one.
  Value connect(const std::string& name, const std::string& window, Value extra = Value::object()) {
    extra["op"] = "connect";
    extra["conn"] = name;
    extra["url"] = urlFor(window);
    return peer.Do(extra);
  }

  Timings timings;
  // Declared before the hub, which dispatches to it until it is gone.
  Recorder rec;
  std::shared_ptr<Server> hub;
  testing::WsPeer peer;
};

// The environment entry is the port and the token with a colon between them, the same form the
// client's dial reads. A second hub in the same process has a different token, so a token belongs
// to one hub and not to the process.
TEST_F(Hub, TokenAndEnvironmentEntry) {
  ASSERT_EQ(hub->Token().size(), 48u);
  EXPECT_EQ(hub->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hub->Env(), "KESTROVA_IPC=" + std::to_string(hub->Port()) + ":" + hub->Token());
  auto other = Server::Start();
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Token(), hub->Token());
}

TEST_F(Hub, AdmissionIsRefusedWithoutTokenLoopbackPeerOrWindow) {
  // A complete handshake goes with every case, so a refusal comes from what the case changes and
  // not from missing upgrade headers.
  const Value upgrade = {{"Connection", "Upgrade"},
                         {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    const char* name;
    std::string url;
    const char* localAddr;
    int status;
    const char* body;
  };
  const std::string tok = hub->Token();
  const Case cases[] = {
      {"no token", url("window=chat"), "", 403, "forbidden\n"},
      {"wrong token", url("token=" + std::string(48, 'a') + "&window=chat"), "", 403, "forbidden\n"},
      {"token prefix", url("token=" + tok.substr(0, 47) + "&window=chat"), "", 403, "forbidden\n"},
      {"peer not 127.0.0.1", url("token=" + tok + "&window=chat"), "127.0.0.2", 403, "forbidden\n"},
      {"blank window", url("token=" + tok + "&window=%20%09"), "", 400, "window required\n"},
      {"no window", url("token=" + tok), "", 400, "window required\n"},
      {"other path", "ws://127.0.0.1:" + std::to_string(hub->Port()) + "/other?token=" + tok + "&window=chat", "",
       404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string http = c.url;
    http.replace(0, 2, "http");
    auto ans = peer.Do({{"op", "http"}, {"url", http}, {"headers", upgrade}, {"local_addr", c.localAddr}});
    EXPECT_EQ(ans.value("status", 0), c.status);
    EXPECT_EQ(ans.value("body", ""), c.body);
  }
  // A real WebSocket client is refused the same way.
  EXPECT_EQ(peer.Do({{"op", "connect"}, {"conn", "x"}, {"url", url("token=bad&window=chat")}}).value("status", 0), 403);
  EXPECT_EQ(connect("y", "%20").value("status", 0), 400);
  EXPECT_FALSE(hub->Connected("chat"));
  // Nothing should arrive, so a passing run waits out the whole limit; that is why it is 200 ms
  // and not the default 20 s.
  EXPECT_TRUE(rec.WaitFor(1, 200ms).empty()) << "refused requests reach no handler";
}

// Browsers put an Origin header on WebSocket handshakes, so its presence marks a web page. The
// value makes no difference: a custom scheme, the loopback host and the literal "null" that
// browsers send for opaque origins are all refused.
TEST_F(Hub, ARequestWithAnOriginIsRefusedEvenWithTheToken) {
  for (const char* origin : {"kx://app", "http://127.0.0.1", "null"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(connect("page", "chat", {{"origin", origin}}).value("status", 0), 403);
  }
  EXPECT_FALSE(hub->Connected("chat"));
  // Without an Origin the same request is admitted, its window id trimmed.
  ASSERT_TRUE(connect("child", "%20chat%20").value("ok", false));
  EXPECT_EQ(rec.WaitFor(1).at(0), "chat|connected|chat|");
  EXPECT_TRUE(hub->Connected("chat"));
}

TEST_F(Hub, ForgedWindowIsRewrittenAndUndecodableMessagesAreSkipped) {
  ASSERT_TRUE(connect("call", "call").value("ok", false));
  for (const char* text : {"not json", R"({"type":5})",
                           R"({"type":"call_state","window":"chat-2","id":"r1","data":{"state":"active"}})"})
    peer.Do({{"op", "send"}, {"conn", "call"}, {"text", text}});
  // The valid message goes last on the same connection, so by the time it is recorded the two
  // before it have been dealt with. Exactly two entries then means that neither the broken JSON
  // nor the numeric type reached a handler.
  auto seen = rec.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "call|connected|call|");
  // The message claimed to come from chat-2, but the handler sees call, the window its connection
  // was admitted for. The data arrives as the bytes that were sent.
  EXPECT_EQ(seen[1], R"(call|call_state|call|{"state":"active"})");
  EXPECT_TRUE(hub->Connected("call")) << "a message that does not decode leaves the connection up";
}

TEST_F(Hub, SecondConnectionReplacesTheFirst) {
  ASSERT_TRUE(connect("first", "chat").value("ok", false));
  // The first connection must be recorded before the second is opened; otherwise it would not be
  // certain which of the two replaces the other.
  ASSERT_EQ(rec.WaitFor(1).size(), 1u);
  ASSERT_TRUE(connect("second", "chat").value("ok", false));
  EXPECT_TRUE(peer.Do({{"op", "closed"}, {"conn", "first"}, {"timeout", 10}}).value("closed", false));
  // The new connection is announced before the old one's end. A handler that took "disconnected"
  // to mean that the window is gone would be wrong here; Connected gives the actual state.
  auto seen = rec.WaitFor(3);
  EXPECT_EQ(seen, (std::vector<std::string>{"chat|connected|chat|", "chat|connected|chat|",
                                            "chat|disconnected|chat|"}));
  // The replaced connection's end leaves the new one registered.
  EXPECT_TRUE(hub->Connected("chat"));
  ASSERT_TRUE(hub->Send("chat", NewMessage("focus", "chat")));
  // A message made without data goes out with an explicit null, and it reaches the second
  // connection, the one now registered for the window.
  EXPECT_EQ(peer.Do({{"op", "recv"}, {"conn", "second"}}).value("text", ""),
            R"({"type":"focus","window":"chat","data":null})");

  peer.Do({{"op", "close"}, {"conn", "second"}});
  EXPECT_EQ(rec.WaitFor(4).back(), "chat|disconnected|chat|");
  // Polled, so that the test does not depend on the window being unregistered before its
  // disconnected entry is recorded.
  EXPECT_TRUE(waitUntil([&] { return !hub->Connected("chat"); }));
}

TEST_F(Hub, SendFailsAtOnceForAnUnknownWindow) {
  auto start = std::chrono::steady_clock::now();
  // With no connection there is no queue to wait for. The 100 ms bound tells a refusal up front
  // from a wait for room.
  EXPECT_FALSE(hub->Send("viewer", NewMessage("show_media", "viewer", Value{{"src", "a.png"}})));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

class HubFullQueue : public Hub {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which starts the hub with these timings; a change after it would
    // come too late for that call.
    timings.serverSendWait = 300ms;
    Hub::SetUp();
  }
};

TEST_F(HubFullQueue, SendGivesUpAfterTheSendWaitWhenTheQueueStaysFull) {
  // The peer finishes the handshake and then leaves its socket unread, so the connection stays
  // open while data piles up.
  ASSERT_TRUE(connect("stuck", "viewer", {{"read", false}}).value("ok", false));
  ASSERT_EQ(rec.WaitFor(1).size(), 1u);
  // A peer that stops reading backs the writer up until the queue is full.
  const auto big = NewMessage("show_media", "viewer", std::string(256 * 1024, 'x'));
  int queued = 0;
  std::chrono::steady_clock::duration lastTook{};
  // Each message is 256 KiB, so the socket buffers fill after few of them and the rest stay in the
  // hub's queue. The cap of 2000 ends the test should the queue never fill. Only the duration of
  // the last call, the failing one, is kept.
  for (; queued < 2000; ++queued) {
    auto start = std::chrono::steady_clock::now();
    bool ok = hub->Send("viewer", big);
    lastTook = std::chrono::steady_clock::now() - start;
    if (!ok) break;
  }
  ASSERT_LT(queued, 2000) << "the queue never filled";
  // At least a full queue must have been accepted before a send can fail. More than that is
  // normal, since the writer and the socket buffers take some messages out of the queue.
  EXPECT_GE(queued, static_cast<int>(kQueueSize));
  // The failing call has to use up the whole 300 ms wait; the upper bound catches one that waits
  // for something else.
  EXPECT_GE(lastTook, 300ms);
  EXPECT_LT(lastTook, 3s);
  EXPECT_TRUE(hub->Connected("viewer")) << "a full queue does not end the connection";
}

class HubShortTimes : public Hub {
 protected:
  void SetUp() override {
    // Ten pings to a read period: a pong held up by a loaded machine does
    // not end a live connection.
    timings.readIdle = 1s;
    timings.pingEvery = 100ms;
    Hub::SetUp();
  }
};

// Both halves use the same 1 s read period: one peer sends no messages but answers pings, the
// other completes the handshake and then stays silent.
TEST_F(HubShortTimes, PongsKeepAQuietChildConnectedAndSilenceEndsIt) {
  // The independent client answers the hub's pings: it stays connected
  // for several read periods without sending a message.
  ASSERT_TRUE(connect("quiet", "chat").value("ok", false));
  ASSERT_EQ(rec.WaitFor(1).size(), 1u);
  // Three read periods, 3 s in all. If pongs did not renew the period, the connection would have
  // ended during this sleep.
  std::this_thread::sleep_for(timings.readIdle * 3);
  EXPECT_TRUE(hub->Connected("chat"));
  EXPECT_EQ(rec.WaitFor(2, 10ms).size(), 1u) << "no disconnect while pongs arrive";

  // A peer that answers nothing is dropped once the read period passes.
  auto up = peer.Do({{"op", "raw_upgrade"}, {"conn", "mute"}, {"url", urlFor("call")}});
  ASSERT_EQ(up.value("status", 0), 101);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.Do({{"op", "raw_closed"}, {"conn", "mute"}, {"timeout", 10}}).value("closed", false));
  // The clock starts only after the peer has reported the 101 answer, while the hub's read period
  // began a little earlier. The check therefore asks for 800 ms instead of the full second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, timings.readIdle * 4 / 5);
  EXPECT_EQ(rec.WaitFor(3), (std::vector<std::string>{"chat|connected|chat|", "call|connected|call|",
                                                       "call|disconnected|call|"}));
  EXPECT_TRUE(hub->Connected("chat"));
}

class HubWithTwoHandlers : public Hub {
 protected:
  // The recorder below belongs to the derived class and is destroyed before the base's members.
  // Letting go of the hub here keeps it from passing the disconnect of the still open connection
  // to a recorder that no longer exists.
  void TearDown() override { hub.reset(); }
  Recorder after;
};

TEST_F(HubWithTwoHandlers, AFailingHandlerDoesNotStopTheOthers) {
  std::vector<std::string> lines;
  // The sink is a plain function with a user pointer, so the vector is passed through that pointer
  // and not captured.
  log::SetCaptureSink(
      [](std::string_view line, void* user) {
        auto* v = static_cast<std::vector<std::string>*>(user);
        v->emplace_back(line);
      },
      &lines);
  hub->OnMessage([](const std::string&, const Message& m) {
    if (m.type == "unread") throw std::runtime_error("boom");
  });
  hub->OnMessage(after.Hook());

  ASSERT_TRUE(connect("chat", "chat").value("ok", false));
  peer.Do({{"op", "send"}, {"conn", "chat"}, {"text", R"({"type":"unread","data":3})"}});
  peer.Do({{"op", "send"}, {"conn", "chat"}, {"text", R"({"type":"window_hidden"})"}});
  // This recorder is registered after the throwing handler, so its third entry shows that the
  // exception stopped neither this dispatch nor the later ones.
  auto seen = after.WaitFor(3);
  // Taken off before lines is read, so no other thread appends to it meanwhile, and before the
  // vector it points to goes out of scope.
  log::SetCaptureSink(nullptr, nullptr);
  // Data sent as 3 is recorded as "3", while a message with no data field leaves the last part
  // empty and not "null".
  EXPECT_EQ(seen, (std::vector<std::string>{"chat|connected|chat|", "chat|unread|chat|3", "chat|window_hidden|chat|"}));
  EXPECT_EQ(rec.WaitFor(3).size(), 3u) << "handlers registered before the failing one run too";
  EXPECT_TRUE(hub->Connected("chat"));
  bool logged = false;
  for (auto& l : lines) logged = logged || l.find("ipc: handler panic: boom") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(HubClient, DialReadsItsAddressFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string error;
  };
  // All five values fail before any connection is tried, so no hub is needed. A value of blanks
  // counts as unset. With a colon present, the part before it must be a number: "abc:tok" fails on
  // "abc" and ":tok" on the empty string.
  const Case cases[] = {
      {"unset", std::nullopt, "ipc: KESTROVA_IPC не задан"},
      {"blank", " \t", "ipc: KESTROVA_IPC не задан"},
      {"no colon", "4321", "ipc: bad KESTROVA_IPC"},
      {"port not a number", "abc:tok", "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"empty port", ":tok", "strconv.Atoi: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::testing::EnvGuard env;
    if (c.value) env.Set("KESTROVA_IPC", *c.value);
    else env.Unset("KESTROVA_IPC");
    auto cl = Client::Dial("chat", nullptr);
    ASSERT_FALSE(cl);
    EXPECT_EQ(cl.error().message(), c.error);
  }
}

// A hub recorded by rec, which clients dialled from now on in env reach.
std::shared_ptr<Server> startHubForClients(Recorder& rec, kx::testing::EnvGuard& env) {
  // The hub keeps a handler that points to rec, so callers declare rec before the hub. The
  // variable is set only after that handler is registered, so the first client's connected entry
  // is not missed.
  auto hub = Server::Start();
  if (!hub) return nullptr;
  (*hub)->OnMessage(rec.Hook());
  env.Set("KESTROVA_IPC", std::to_string((*hub)->Port()) + ":" + (*hub)->Token());
  return *hub;
}

TEST(HubClient, TalksToTheHubBothWays) {
  Recorder rec;
  kx::testing::EnvGuard env;
  auto hub = startHubForClients(rec, env);
  ASSERT_TRUE(hub);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> got;
  // The handler runs outside the test's thread and refers to mu, cv and got, which are therefore
  // declared before the client and outlive it.
  auto cl = Client::Dial("chat-2", [&](const Message& m) {
    std::lock_guard lk(mu);
    got.push_back(m);
    cv.notify_all();
  });
  ASSERT_TRUE(cl) << cl.error().message();
  // The hub refuses to send to a window it does not know, so the test waits for the connection
  // before it sends anything back.
  ASSERT_EQ(rec.WaitFor(1).at(0), "chat-2|connected|chat-2|");
  (*cl)->Send(NewMessage("open_conversation", "", Value{{"conversation_id", 42}}));
  // The client left the window empty; the hub filled in the one the connection was admitted for.
  EXPECT_EQ(rec.WaitFor(2).at(1), R"(chat-2|open_conversation|chat-2|{"conversation_id":42})");

  ASSERT_TRUE(hub->Send("chat-2", NewMessage("focus", "chat-2")));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].type, "focus");
  EXPECT_EQ(got[0].window, "chat-2");
  EXPECT_EQ(got[0].data.bytes, "null");
  // Released before the client is ended, so a handler still running at that moment can take the
  // lock and finish.
  lk.unlock();

  // This resets the pointer inside the result, which destroys the client and closes its
  // connection.
  cl->reset();
  EXPECT_EQ(rec.WaitFor(3).at(2), "chat-2|disconnected|chat-2|");
}

TEST(HubClient, MessagesSentWhileTheHubIsDownArriveInOrderUpToTheQueueSize) {
  testing::WsPeer hubPeer;
  // The hub comes back on its port below: one the kernel hands out for
  // port 0 could be given to another test's socket while it is down.
  const int picked = kx::testing::ClosedLoopbackPort();
  int port = hubPeer.Do({{"op", "serve"}, {"port", picked}}).value("port", 0);
  ASSERT_EQ(port, picked);
  kx::testing::EnvGuard env;
  env.Set("KESTROVA_IPC", std::to_string(port) + ":tok");
  Timings t;
  t.redialEvery = 50ms;
  t.clientSendWait = 100ms;
  auto cl = Client::Dial("chat", nullptr, t);
  ASSERT_TRUE(cl) << cl.error().message();

  hubPeer.Do({{"op", "stop_server"}});
  // The client must have noticed the loss first. Messages sent earlier could still go into the old
  // connection and would not count towards the queue.
  ASSERT_TRUE(waitUntil([&] { return !(*cl)->Connected(); }));
  for (int i = 0; i < static_cast<int>(kQueueSize); ++i)
    (*cl)->Send(NewMessage("unread", "", Value{{"n", i}}));
  // One more than the queue holds waits for room, then is dropped.
  auto start = std::chrono::steady_clock::now();
  (*cl)->Send(NewMessage("unread", "", Value{{"n", 256}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  ASSERT_EQ(hubPeer.Do({{"op", "serve"}, {"port", port}}).value("port", 0), port);
  // Asks for one message more than may come, so the call runs into its timeout. Getting exactly
  // kQueueSize then shows that the dropped message is not delivered late.
  auto got = hubPeer.Do({{"op", "received"}, {"count", kQueueSize + 1}, {"timeout", 1}})["messages"];
  ASSERT_EQ(got.size(), kQueueSize);
  for (int i = 0; i < static_cast<int>(kQueueSize); ++i) {
    auto m = json::Parse<Message>(got[i].get<std::string>());
    ASSERT_TRUE(m);
    // The number at place i is i, so the oldest messages were kept and arrived in order; the one
    // dropped was the newest.
    EXPECT_EQ(m->data.bytes, R"({"n":)" + std::to_string(i) + "}");
  }
}

// A window that closes on a hub message may let go of its client from that
// message's handler, on the client's own task: the task then goes on past
// the handler, and what it still touches must outlive the client.
TEST(HubClient, AHandlerMayEndItsOwnClient) {
  Recorder rec;
  kx::testing::EnvGuard env;
  auto hub = startHubForClients(rec, env);
  ASSERT_TRUE(hub);

  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<Client> client;
  pid_t handlerThread = 0;
  auto cl = Client::Dial("call", [&](const Message& m) {
    if (m.type != "close") return;
    // Declared outside the locked block, so the client is destroyed as the handler returns, on the
    // client's own thread and with mu already released.
    std::unique_ptr<Client> ending;
    {
      std::lock_guard lk(mu);
      // The kernel's thread id, because that is the name the thread has under /proc/self/task.
      // Zero stands for a handler that has not run yet.
      handlerThread = static_cast<pid_t>(::gettid());
      ending = std::move(client);
      cv.notify_all();
    }
  });
  ASSERT_TRUE(cl) << cl.error().message();
  {
    std::lock_guard lk(mu);
    // The client is stored before the hub sends "close". A handler that ran earlier would find
    // nothing to move out, and the client would not be ended from its own thread.
    client = std::move(*cl);
  }
  ASSERT_EQ(rec.WaitFor(1).at(0), "call|connected|call|");
  ASSERT_TRUE(hub->Send("call", NewMessage("close", "call")));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return handlerThread != 0; }));
    EXPECT_EQ(client, nullptr);
  }
  EXPECT_EQ(rec.WaitFor(2).at(1), "call|disconnected|call|");
  // The task's thread has run to its end.
  const std::string task = "/proc/self/task/" + std::to_string(handlerThread);
  // The directory exists for as long as the thread does. It is polled because the disconnected
  // entry can be recorded while the thread is still on its way out.
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(task); })) << task;
}

}  // namespace
}  // namespace kx::ipc
