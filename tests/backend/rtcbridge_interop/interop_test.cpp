// Interop along the page's road: a bridge peer, driven through the bound
// service registry exactly as the page calls it, calls an independent peer
// (python3-aiortc, npm werift) over loopback. The test carries offer,
// answer and candidates from the "rtcbridge" events, plays the page's
// microphone into the media hub and listens to the remote on it.
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "backend/rtcbridge/hub.h"
#include "backend/rtcbridge/service.h"
#include "backend/stream/opus/opus.h"
#include "core/base64.h"
#include "core/json.h"
#include "platform/proc/process.h"
#include "platform/webview/bindings.h"
#include "platform/ws/ws.h"
#include "service_bindings.h"
#include "support/inbox.h"
#include "support/tempdir.h"

namespace kx::rtcbridge {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;

using kx::testing::Inbox;

// The frequency in [100, 2000) Hz, in steps of 5 Hz, with the most energy
// in samples (one DFT bin per candidate).
int dominantHz(const std::vector<std::int16_t>& samples) {
  int best = 0;
  double bestPower = -1;
  for (int hz = 100; hz < 2000; hz += 5) {
    double re = 0, im = 0;
    const double w = 2 * M_PI * hz / kRate;
    for (size_t i = 0; i < samples.size(); ++i) {
      re += samples[i] * std::cos(w * static_cast<double>(i));
      im += samples[i] * std::sin(w * static_cast<double>(i));
    }
    const double p = re * re + im * im;
    if (p > bestPower) bestPower = p, best = hz;
  }
  return best;
}

std::vector<std::int16_t> le16(std::string_view bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::uint16_t(std::uint8_t(bytes[2 * i])) |
                                       std::uint16_t(std::uint8_t(bytes[2 * i + 1])) << 8);
  return out;
}

bool loud(std::span<const std::int16_t> s) {
  for (auto v : s)
    if (std::abs(v) > 500) return true;
  return false;
}

// The independent peer: JSON lines both ways (see the scripts).
struct Remote {
  std::unique_ptr<proc::Process> p;
  Inbox<json::Value> lines;

  Status write(const std::string& line) {
    const std::string l = line + "\n";
    (void)KX_TRY(p->Stdin()->Write(l.data(), l.size()));
    return Ok();
  }
};

std::unique_ptr<Remote> startRemote(const std::string& program, const std::string& script) {
  auto r = std::make_unique<Remote>();
  proc::Command cmd;
  cmd.path = program;
  cmd.args = {kx::testing::SourceDir() + "/" + script};
  cmd.dir = kx::testing::SourceDir() + "/tests/node";
  cmd.stdinMode = proc::Input::Pipe;
  cmd.stdoutMode = proc::Output::Lines;
  auto* inbox = &r->lines;
  cmd.onStdoutLine = [inbox](std::string_view l) { inbox->Put(json::Value::parse(l, nullptr, false)); };
  cmd.stderrMode = proc::Output::Inherit;
  auto p = proc::Start(cmd);
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return nullptr;
  r->p = std::move(*p);
  return r;
}

// The page's side: calls by package, type and method with a JSON array of
// arguments, as window.go.rtcbridge.Service.<Method>(...) does.
struct Page {
  webview::Bindings b;
  json::Value call(const std::string& method, const json::Value& args) {
    auto r = b.Call("rtcbridge", "Service", method, args.dump());
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    if (!r) return {};
    auto v = json::Value::parse(*r);
    // Methods answering with JSON text come back as a JSON string of it.
    if (v.is_string()) return json::Value::parse(v.get<std::string>(), nullptr, false);
    return v;
  }
};

struct Case {
  const char* name;
  std::string program;
  std::string script;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RtcBridgeInterop : public ::testing::TestWithParam<Case> {};

TEST_P(RtcBridgeInterop, CallWithToneBothWaysDataChannelsStatsAndExit) {
  const Case c = GetParam();
  // Channel messages apart: they may come while the test still waits for
  // the call to be up. Declared before the service, whose thread writes to
  // them until it goes: a test that fails early must not free them first.
  Inbox<json::Value> events, messages;
  auto svc = New();
  svc->SetEmitter([&](const std::string& name, std::string payload) {
    if (name != "rtcbridge") return;
    auto ev = json::Value::parse(payload);
    (ev.value("type", "") == "dc_message" ? messages : events).Put(std::move(ev));
  });
  svc->Startup(Context::Background());
  Page page;
  launcher::bindRtcBridge(page.b, svc.get());

  const auto info = page.call("Info", json::Value::array());
  ASSERT_TRUE(info.contains("ws")) << info.dump();
  EXPECT_TRUE(info["opus"].get<bool>());
  EXPECT_EQ(page.call("Info", json::Value::array())["ws"], info["ws"]);

  page.call("CreatePeer", {"pc1", R"({"kxLoopback":true})"});
  page.call("AddTransceiver", {"pc1", "t1", "audio", R"({"direction":"sendrecv","track":{"id":"mic","kind":"audio","streams":["st"]}})"});
  page.call("CreateDataChannel", {"pc1", "d1", "chat", ""});
  auto offered = page.call("SetLocalDescription", {"pc1", ""});
  const auto offer = offered["state"]["localDescription"];
  ASSERT_EQ(offer["type"], "offer") << offered.dump();

  auto remote = startRemote(c.program, c.script);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote->write(offer.dump()));
  std::optional<json::Value> answer;
  while (!answer) {
    auto l = remote->lines.Take();
    ASSERT_TRUE(l) << "no answer";
    if (l->contains("answer")) answer = (*l)["answer"];
    else if (l->contains("candidate")) page.call("AddICECandidate", {"pc1", (*l)["candidate"].dump()});
  }
  page.call("SetRemoteDescription", {"pc1", answer->dump()});

  // Candidates go to the remote as the page hands them on; the remote's
  // track and channel come as events.
  std::string sink, fromRemote;
  bool connected = false;
  while (sink.empty() || fromRemote.empty() || !connected) {
    auto ev = events.Take();
    ASSERT_TRUE(ev) << "sink " << sink << ", channel " << fromRemote << ", connected " << connected;
    const std::string type = ev->value("type", "");
    if (type == "icecandidate" && !(*ev)["candidate"].is_null()) {
      ASSERT_TRUE(remote->write((*ev)["candidate"].dump()));
    } else if (type == "track") {
      EXPECT_EQ((*ev)["kind"], "audio");
      EXPECT_EQ((*ev)["codec"], "opus");
      sink = (*ev)["sink"];
    } else if (type == "datachannel") {
      EXPECT_EQ((*ev)["label"], "fromremote");
      fromRemote = (*ev)["dc"];
    } else if (type == "connectionstatechange" && (*ev)["state"] == "connected") {
      connected = true;
    }
  }

  // The page's side of the hub: subscribed to the remote's track, pushing
  // a 440 Hz microphone 20 ms at a time.
  auto ws = ws::Dial(Context::Background(), info["ws"].get<std::string>(), {});
  ASSERT_TRUE(ws) << ws.error().message();
  Inbox<std::string> pcm;
  std::thread reader([&] {
    for (;;) {
      auto m = (*ws)->ReadMessage();
      if (!m) return;
      if (m->type == ws::MessageType::Binary) pcm.Put(std::move(m->data));
    }
  });
  ASSERT_TRUE((*ws)->WriteText(json::Value{{"t", "sub"}, {"id", sink}}.dump()));
  std::atomic<bool> stop{false};
  std::thread mic([&] {
    std::vector<std::int16_t> frame(kFrameSamples);
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0; !stop; ++n) {
      for (int i = 0; i < kFrameSamples; ++i)
        frame[static_cast<size_t>(i)] =
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (n * kFrameSamples + i) / double(kRate)));
      const auto bytes = std::as_bytes(std::span(frame));
      if (!(*ws)->WriteMessage(ws::MessageType::Binary, buildFrame(kFrameMic, 0, "mic", n + 1,
                                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))))
        return;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  // A failed assertion below returns early: the threads end first, as at
  // the test's own end.
  struct AtEnd {
    std::function<void()> f;
    ~AtEnd() { f(); }
  } endThreads{[&] {
    stop = true;
    if (mic.joinable()) mic.join();
    if (reader.joinable()) {
      (*ws)->Close();
      reader.join();
    }
  }};

  // The remote's tone reaches the page as type-2 frames of its sink.
  std::vector<std::int16_t> heard;
  std::uint32_t lastCounter = 0;
  while (heard.size() < static_cast<size_t>(kRate)) {
    auto m = pcm.Take();
    ASSERT_TRUE(m) << "type-2 frames so far: " << heard.size() / kFrameSamples;
    auto f = parseFrame(*m);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, kFramePCM);
    EXPECT_EQ(f->id, sink);
    EXPECT_GT(f->u32, lastCounter);
    lastCounter = f->u32;
    auto s = le16(std::string_view(reinterpret_cast<const char*>(f->payload.data()), f->payload.size()));
    const size_t step = (f->flags & 2) ? 2 : 1;
    if (heard.empty() && !loud(s)) continue;
    for (size_t i = 0; i < s.size(); i += step) heard.push_back(s[i]);
  }
  EXPECT_NEAR(dominantHz(heard), 880, 10);

  // The page's microphone reaches the remote as a decodable 440 Hz tone.
  std::vector<std::int16_t> remoteHeard;
  auto dec = stream::opus::NewDecoder(kRate, 1);
  ASSERT_TRUE(dec);
  std::vector<std::int16_t> buf(5760);
  while (remoteHeard.size() < static_cast<size_t>(kRate)) {
    auto l = remote->lines.TakeIf([](const json::Value& v) { return v.contains("pcm") || v.contains("opus"); });
    ASSERT_TRUE(l) << "the remote heard nothing";
    if (l->contains("pcm")) {
      remoteHeard = le16(*base64::Decode((*l)["pcm"].get<std::string>(), base64::Encoding::Std));
      continue;
    }
    auto packet = *base64::Decode((*l)["opus"].get<std::string>(), base64::Encoding::Std);
    auto n = (*dec)->Decode(std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()), buf);
    ASSERT_TRUE(n) << n.error().message();
    auto s = std::span(buf).first(static_cast<size_t>(*n));
    if (remoteHeard.empty() && !loud(s)) continue;
    remoteHeard.insert(remoteHeard.end(), s.begin(), s.end());
  }
  EXPECT_NEAR(dominantHz(remoteHeard), 440, 10);

  // A data channel each way, text and binary.
  const std::string bin = base64::Encode(std::string("\x00\x01\xfe\xff", 4), base64::Encoding::Std);
  page.call("DataChannelSend", {"pc1", "d1", "привет от моста", false});
  page.call("DataChannelSend", {"pc1", "d1", bin, true});
  auto t1 = remote->lines.TakeIf([](const json::Value& v) { return v.contains("dc"); });
  ASSERT_TRUE(t1);
  EXPECT_EQ((*t1)["dc"], "chat");
  EXPECT_EQ((*t1)["text"], "привет от моста");
  auto b1 = remote->lines.TakeIf([](const json::Value& v) { return v.contains("dc"); });
  ASSERT_TRUE(b1);
  EXPECT_EQ((*b1)["binary"], bin);
  auto isMsg = [&](const json::Value& e) { return e.value("type", "") == "dc_message" && e.value("dc", "") == fromRemote; };
  auto t2 = messages.TakeIf(isMsg);
  ASSERT_TRUE(t2);
  EXPECT_FALSE((*t2)["binary"].get<bool>());
  EXPECT_EQ((*t2)["data"], std::string("привет от ") + c.name);
  auto b2 = messages.TakeIf(isMsg);
  ASSERT_TRUE(b2);
  EXPECT_TRUE((*b2)["binary"].get<bool>());
  EXPECT_EQ((*b2)["data"], bin);

  // Statistics list the audio both ways, ids in order.
  std::map<std::string, long> counts;
  std::string prev;
  for (const auto& o : page.call("GetStats", {"pc1"})) {
    EXPECT_LT(prev, o["id"].get<std::string>());
    prev = o["id"];
    if (o.value("kind", "") != "audio") continue;
    if (o.value("type", "") == "inbound-rtp") counts["in"] = o["packetsReceived"].get<long>();
    if (o.value("type", "") == "outbound-rtp") counts["out"] = o["packetsSent"].get<long>();
  }
  EXPECT_GE(counts["in"], 50) << "a second of audio came in";
  EXPECT_GE(counts["out"], 50) << "a second of audio went out";

  stop = true;
  mic.join();
  ASSERT_TRUE(remote->p->Stdin()->Close());
  // The exit path returns, and with every peer closed.
  const auto before = std::chrono::steady_clock::now();
  StopForExit(svc.get(), 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(svc->PeerCount(), 0u);
  (*ws)->Close();
  reader.join();
  (void)remote->p->Wait();
}

INSTANTIATE_TEST_SUITE_P(Remotes, RtcBridgeInterop,
                         ::testing::Values(Case{"aiortc", "/usr/bin/python3", "tests/backend/rtcbridge_interop/remote_aiortc.py"},
                                           Case{"werift", "/usr/bin/node", "tests/node/rtcbridge_werift.mjs"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kx::rtcbridge
