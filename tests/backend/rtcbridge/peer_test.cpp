// Bridge peers on the real stack, driven through the service's page
// methods, two of them talking over loopback.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cmath>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/rtcbridge/sdp.h"
#include "backend/rtcbridge/service.h"
#include "core/base64.h"
#include "core/strings.h"

namespace kx::rtcbridge {
namespace {

// The page's side of the events: every "rtcbridge" event, in order.
class events {
 public:
  // The emitter is set before Startup because events sent before Startup go nowhere. The lambda
  // keeps a pointer to this object, so it must live as long as the service can still emit.
  void attach(Service& s) {
    s.SetEmitter([this](const std::string& name, std::string payload) {
      ASSERT_EQ(name, "rtcbridge");
      std::lock_guard lk(mu_);
      all_.push_back(json::Value::parse(payload));
      cv_.notify_all();
    });
    s.Startup(Context::Background());
  }
  // Waits for the first event (from index from on) that matches.
  json::Value waitFor(const std::function<bool(const json::Value&)>& match, size_t from = 0) {
    // The predicate searches the stored list again on each wake, so an event that came before the
    // call is found too, and callers may wait for things in another order than they happened.
    // After 60 seconds the failure is recorded without stopping the test, and a null value comes
    // back.
    std::unique_lock lk(mu_);
    json::Value found;
    bool ok = cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      for (size_t i = from; i < all_.size(); ++i)
        if (match(all_[i])) {
          // Copied out under the lock, since a later push may move the vector's elements.
          found = all_[i];
          return true;
        }
      return false;
    });
    EXPECT_TRUE(ok) << "event not seen";
    return found;
  }
  // Returns a copy, so that callers can walk it without the lock while service threads go on
  // appending.
  std::vector<json::Value> all() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> all_;
};

// Builds a matcher for waitFor. It captures by value because the returned lambda outlives the
// temporary strings passed in. With no key, pc and type decide alone; with one, the field must be
// there, be a string and equal value, so a null field is no match.
auto is(const std::string& pc, const std::string& type, const std::string& key = "", const std::string& value = "") {
  return [=](const json::Value& e) {
    return e.value("pc", "") == pc && e.value("type", "") == type &&
           (key.empty() || (e.contains(key) && e[key].is_string() && e[key] == value));
  };
}

// A failed call is recorded with its message and yields a null value, so the test goes on to its
// next line. The error is read only on failure, when the message is streamed.
json::Value parsed(const Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? json::Value::parse(*r) : json::Value();
}

// Carries every candidate one side gathers to the other, as the page does.
void relayCandidates(Service& s, events& ev, const std::string& from, const std::string& to) {
  // Once gathering is complete the candidates are already in the list, so one pass over a copy of
  // it is enough.
  ev.waitFor(is(from, "icegatheringstatechange", "state", "complete"));
  for (const auto& e : ev.all()) {
    // A null candidate marks the end of gathering and carries nothing to hand over.
    if (!is(from, "icecandidate")(e) || e["candidate"].is_null()) continue;
    ASSERT_TRUE(s.AddICECandidate(to, e["candidate"].dump())) << e.dump();
  }
}

TEST(RtcBridgePeer, OfferAnswerCandidatesAndDataChannelsOnLoopback) {
  // The events outlive the service, whose threads deliver into them.
  events ev;
  Service s;
  ev.attach(s);
  const std::string cfg = R"({"kxLoopback":true,"kxVideoCodecs":["h264","vp8"]})";
  parsed(s.CreatePeer("a", cfg));
  parsed(s.CreatePeer("b", cfg));
  // The id is already in use, so the call is refused. The first "a" stays usable, as the rest of
  // the test relies on it.
  auto dup = s.CreatePeer("a", "");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "InvalidAccessError: соединение \"a\" уже есть");

  // Nothing has been negotiated yet, so adding a transceiver is enough to raise nn.
  auto r = parsed(s.AddTransceiver("a", "t1", "audio",
                                   R"({"direction":"sendrecv","track":{"id":"mic","kind":"audio","streams":["st"]}})"));
  EXPECT_TRUE(r["state"]["nn"].get<bool>());
  parsed(s.AddTransceiver("a", "v1", "video", R"({"direction":"recvonly"})"));
  // Created before the offer so that the offer describes the channel as well; otherwise another
  // round of negotiation would be needed to open it.
  parsed(s.CreateDataChannel("a", "d1", "chat", ""));
  auto offer = parsed(s.CreateOffer("a", "{}"));
  const std::string sdp = offer["desc"]["sdp"];
  auto doc = parseSDP(sdp);
  ASSERT_TRUE(doc);
  // Payload types and feedback from the offer's own SDP.
  const auto& audio = doc->media[0];
  EXPECT_EQ(audio.media, "audio");
  const auto audioMaps = audio.attrValues("rtpmap");
  EXPECT_NE(std::find(audioMaps.begin(), audioMaps.end(), "111 opus/48000/2"), audioMaps.end()) << sdp;
  const auto& video = doc->media[1];
  std::map<int, std::string> pts;
  for (const auto& v : video.attrValues("rtpmap")) {
    // Cut at the first space: "96 VP8/90000" becomes key 96 with value "VP8/90000". A number the
    // offer lacks reads as an empty string below and fails the comparison.
    auto c = strings::Cut(v, " ");
    pts[std::stoi(std::string(c.before))] = std::string(c.after);
  }
  EXPECT_EQ(pts[96], "VP8/90000");
  EXPECT_EQ(pts[127], "H264/90000");
  EXPECT_EQ(pts[102], "H264/90000");
  auto fb = video.attrValues("rtcp-fb");
  EXPECT_NE(std::find(fb.begin(), fb.end(), "96 ccm fir"), fb.end());
  EXPECT_NE(std::find(fb.begin(), fb.end(), "96 nack pli"), fb.end());

  parsed(s.SetLocalDescription("a", offer["desc"].dump()));
  parsed(s.SetRemoteDescription("b", offer["desc"].dump()));
  // An empty description leaves the choice to the service. With a remote offer pending it makes
  // and applies an answer, which brings b back to stable.
  auto b = parsed(s.SetLocalDescription("b", ""));
  EXPECT_EQ(b["state"]["signalingState"], "stable");
  EXPECT_EQ(b["state"]["localDescription"]["type"], "answer");
  // The transceivers the offer made on b have ids of the back end's own.
  ASSERT_EQ(b["state"]["transceivers"].size(), 2u);
  EXPECT_TRUE(std::regex_match(b["state"]["transceivers"][0]["id"].get<std::string>(), std::regex("g[0-9]+")));
  parsed(s.SetRemoteDescription("a", b["state"]["localDescription"].dump()));

  // Candidates go over only now, when both sides have their remote description; WebRTC refuses a
  // candidate for a peer without one.
  relayCandidates(s, ev, "a", "b");
  relayCandidates(s, ev, "b", "a");
  // kxLoopback: IPv4 UDP only, loopback included.
  bool loopback = false;
  for (const auto& e : ev.all()) {
    if (e.value("type", "") != "icecandidate" || e["candidate"].is_null()) continue;
    const std::string c = e["candidate"]["candidate"];
    auto f = strings::Fields(c);
    // A candidate line reads foundation, component, transport, priority, address, port, "typ",
    // type. That makes at least 8 fields, with the transport at 2 and the address at 4. A colon in
    // the address would mean IPv6.
    ASSERT_GE(f.size(), 8u) << c;
    EXPECT_EQ(strings::ToLower(f[2]), "udp") << c;
    EXPECT_EQ(f[4].find(':'), std::string::npos) << c;
    loopback = loopback || f[4] == "127.0.0.1";
  }
  EXPECT_TRUE(loopback);
  ev.waitFor(is("a", "connectionstatechange", "state", "connected"));
  ev.waitFor(is("b", "connectionstatechange", "state", "connected"));
  auto track = ev.waitFor(is("b", "track"));
  EXPECT_EQ(track["kind"], "audio");
  EXPECT_EQ(track["codec"], "opus");
  EXPECT_EQ(track["streams"], json::Value::array({"st"}));
  // The sink name is the peer id and the transceiver id joined by a slash. The id is made by the
  // back end, so it is taken from the same event and not written out here.
  EXPECT_EQ(track["sink"], "b/" + track["tr"].get<std::string>());

  auto dc = ev.waitFor(is("b", "datachannel"));
  EXPECT_EQ(dc["label"], "chat");
  EXPECT_TRUE(dc["ordered"].get<bool>());
  // Each side has its own id for the channel: a's "d1" is known on b by an id starting with "gd".
  // Calls and events for b must use that one.
  const std::string bdc = dc["dc"];
  EXPECT_TRUE(strings::HasPrefix(bdc, "gd"));
  ev.waitFor(is("a", "dc_open", "dc", "d1"));
  ev.waitFor(is("b", "dc_open", "dc", bdc));
  ASSERT_TRUE(s.DataChannelSend("a", "d1", "привет", false));
  // Binary data crosses the page interface as base64: the bytes 00 01 ff become "AAH/", which is
  // what a's event shows below. The explicit length 3 is needed because the literal starts with a
  // zero byte and would otherwise give an empty string.
  ASSERT_TRUE(s.DataChannelSend("b", bdc, base64::Encode(std::string("\x00\x01\xff", 3), base64::Encoding::Std), true));
  auto m1 = ev.waitFor(is("b", "dc_message"));
  EXPECT_EQ(m1["data"], "привет");
  EXPECT_FALSE(m1["binary"].get<bool>());
  auto m2 = ev.waitFor(is("a", "dc_message"));
  EXPECT_EQ(m2["data"], "AAH/");
  EXPECT_TRUE(m2["binary"].get<bool>());
  // With the binary flag set the text must decode as base64, and "%%%" does not, so the send fails
  // with an error.
  auto bad = s.DataChannelSend("a", "d1", "%%%", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(strings::HasPrefix(bad.error().message(), "TypeError: "));

  // The page's microphone, 20 ms at a time: one encode per frame reaches b.
  std::vector<std::int16_t> frame(960);
  // 960 samples at 48000 per second make 20 ms. The tone peaks at 8000, well inside the 16-bit
  // range.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    s.audio().push("mic", frame, false);
    // The deadline moves by a fixed 20 ms, so time spent in push does not add up over the 50
    // frames, which take one second together.
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  EXPECT_EQ(s.audio().source("mic")->encodes(), 50u);
  // Takes a new snapshot of the statistics on each call and returns the key from the first
  // matching audio entry. It gives 0 while there is no such entry, so the loop below can poll from
  // the start.
  auto counter = [&](const std::string& pc, const std::string& type, const std::string& key) {
    for (const auto& o : parsed(s.GetStats(pc)))
      if (o.value("type", "") == type && o.value("kind", "") == "audio" && o.contains(key)) return o[key].get<long>();
    return 0L;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Packets arrive some time after the last push, hence the polling. 45 of 50 leaves room for a
  // few missing ones, and after 30 seconds the loop gives up and the checks below report the
  // shortfall.
  while (counter("b", "inbound-rtp", "packetsReceived") < 45 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(counter("a", "outbound-rtp", "packetsSent"), 45);
  EXPECT_GE(counter("b", "inbound-rtp", "packetsReceived"), 45);

  auto st = parsed(s.GetStats("a"));
  ASSERT_TRUE(st.is_array());
  std::string prev;
  for (const auto& o : st) {
    // Starting from an empty string, a strict comparison shows that ids are not empty, are sorted
    // and do not repeat.
    EXPECT_LT(prev, o["id"].get<std::string>());
    prev = o["id"];
  }
  ASSERT_TRUE(s.DataChannelClose("a", "d1"));
  // Closing on a reaches b as an event under b's own id for the channel.
  ev.waitFor(is("b", "dc_close", "dc", bdc));
  s.closeAll();
  EXPECT_EQ(s.PeerCount(), 0u);
}

TEST(RtcBridgeService, InfoKeepsTheHubAndDropsThePeers) {
  // The events outlive the service, whose threads deliver into them.
  events ev;
  Service s;
  // Before Startup events go nowhere.
  std::vector<std::string> early;
  s.SetEmitter([&](const std::string&, std::string payload) { early.push_back(payload); });
  s.deliver({{"type", "early"}});
  EXPECT_TRUE(early.empty());
  ev.attach(s);
  s.emit({{"type", "one"}});
  s.emit({{"type", "two"}});
  // Events arrive in order, so once "two" is here "one" is too. The size check then also shows
  // that the early event was dropped and not kept for after Startup.
  ev.waitFor([](const json::Value& e) { return e.value("type", "") == "two"; });
  auto all = ev.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["type"], "one");
  auto first = parsed(s.Info());
  EXPECT_EQ(first["version"], 1);
  EXPECT_TRUE(first["opus"].get<bool>());
  EXPECT_FALSE(first["opus_version"].get<std::string>().empty());
  parsed(s.CreatePeer("p", ""));
  // Another Info removes peer "p" but reports the same ws. After closeAll below, the next Info
  // reports a different one, and peers can be created again.
  auto second = parsed(s.Info());
  EXPECT_EQ(second["ws"], first["ws"]);
  EXPECT_EQ(s.PeerCount(), 0u);
  s.closeAll();
  auto third = parsed(s.Info());
  EXPECT_NE(third["ws"], first["ws"]);
  EXPECT_TRUE(parsed(s.CreatePeer("q", ""))["state"].is_object());
  parsed(s.AddTransceiver("q", "t", "audio", R"({"track":{"id":"m","kind":"audio"}})"));
  for (const char* params : {R"({"encodings":[{"maxBitrate":0},{"maxBitrate":24000},{"maxBitrate":16000}]})"}) {
    // Of 0, 24000 and 16000 the source ends up at 16000: the 0 does not win as the lowest cap.
    parsed(s.SetParameters("q", "t", params));
    EXPECT_EQ(s.audio().source("m")->bitrate(), 16000);
  }
  // Unreadable parameters are not an error here: the call succeeds and the cap is left alone.
  parsed(s.SetParameters("q", "t", "not json"));
  EXPECT_EQ(s.audio().source("m")->bitrate(), 16000);  // 0 is stored, the earlier cap stays
  s.Log(std::string(3000, 'x'));
}

TEST(RtcBridgePeer, RollbackRemoteOfferAndErrors) {
  // No emitter and no Startup: this test reads its results from what the methods return, not from
  // events.
  Service s;
  parsed(s.CreatePeer("c", R"({"kxLoopback":true})"));
  auto r = parsed(s.CreatePeer("d", ""));
  EXPECT_FALSE(r["state"]["nn"].get<bool>());
  EXPECT_EQ(r["state"]["transceivers"], json::Value::array());

  // The kind is accepted in capitals, unlike the direction and the description type, which the
  // table below shows being refused. With no init given, the direction comes out as sendrecv.
  parsed(s.AddTransceiver("c", "t", "AUDIO", ""));
  // Options that do not parse still give an offer, whereas a broken configuration makes CreatePeer
  // fail.
  auto offer = parsed(s.CreateOffer("c", "not json"));
  auto st = parsed(s.SetLocalDescription("c", offer["desc"].dump()));
  EXPECT_EQ(st["state"]["signalingState"], "have-local-offer");
  EXPECT_EQ(st["state"]["transceivers"][0]["mid"], "0");
  EXPECT_EQ(st["state"]["transceivers"][0]["direction"], "sendrecv");
  // A local rollback: stable again, the offer's mid is gone.
  st = parsed(s.SetLocalDescription("c", R"({"type":"rollback"})"));
  EXPECT_EQ(st["state"]["signalingState"], "stable");
  EXPECT_TRUE(st["state"]["transceivers"][0]["mid"].is_null());
  // The rollback took the mid away, and a new offer hands one out again.
  auto again = parsed(s.CreateOffer("c", ""));
  EXPECT_NE(again["desc"]["sdp"].get<std::string>().find("a=mid:"), std::string::npos);
  // Outside have-local-offer it changes nothing.
  parsed(s.SetLocalDescription("c", R"({"type":"rollback"})"));

  // A remote offer in have-local-offer replaces ours.
  parsed(s.SetLocalDescription("c", again["desc"].dump()));
  parsed(s.AddTransceiver("d", "x", "audio", ""));
  auto dOffer = parsed(s.CreateOffer("d", ""));
  // No rollback is asked for first: c still has its own offer pending, and taking d's offer moves
  // it straight to have-remote-offer.
  st = parsed(s.SetRemoteDescription("c", dOffer["desc"].dump()));
  EXPECT_EQ(st["state"]["signalingState"], "have-remote-offer");
  auto rb = s.SetRemoteDescription("c", R"({"type":"rollback","sdp":""})");
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().message(), "NotSupportedError: откат удалённого offer мостом не поддерживается");
  // The same request succeeds on d, which has no remote offer to take back: making an offer
  // without applying it left d stable.
  EXPECT_TRUE(s.SetRemoteDescription("d", R"({"type":"rollback"})"));

  struct Case {
    std::string name;
    Result<std::string> got;
    std::string want;
  };
  // The calls run here, in the order written, while the array is built; the loop only looks at the
  // results. Later rows depend on earlier ones leaving d as it was, and "used id" needs the "x"
  // added above. The wanted text is a prefix, so a row may leave the rest of the message open.
  const Case cases[] = {
      {"unknown peer", s.CreateOffer("zz", ""), "InvalidStateError: нет соединения \"zz\""},
      {"capital type", s.SetRemoteDescription("d", R"({"type":"Answer","sdp":"v=0"})"),
       "TypeError: неверный тип описания \"Answer\""},
      {"empty remote", s.SetRemoteDescription("d", ""), "TypeError: "},
      {"bad config", s.CreatePeer("e", "{"), "TypeError: конфигурация: "},
      {"empty id", s.CreatePeer("", ""), "InvalidAccessError: соединение \"\" уже есть"},
      {"capital direction", s.AddTransceiver("d", "y", "audio", R"({"direction":"SENDRECV"})"),
       "TypeError: неверное направление \"SENDRECV\""},
      {"kind", s.AddTransceiver("d", "y", "text", ""), "TypeError: неизвестный вид \"text\""},
      {"used id", s.AddTransceiver("d", "x", "audio", ""), "InvalidAccessError: трансивер \"x\" уже есть"},
      {"missing transceiver", s.SetDirection("d", "nope", "inactive"), "InvalidAccessError: нет трансивера \"nope\""},
      {"missing channel", Result<std::string>(Fail(s.DataChannelSend("d", "nope", "x", false).error())),
       "InvalidStateError: нет канала \"nope\""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(strings::HasPrefix(c.got.error().message(), c.want)) << c.name << ": " << c.got.error().message();
  }
  // An empty candidate is accepted and changes nothing.
  parsed(s.AddICECandidate("d", R"({"candidate":""})"));
  // Restart: nn stays up until an offer is applied.
  parsed(s.SetRemoteDescription("d", R"({"type":"rollback"})"));
  EXPECT_TRUE(parsed(s.RestartICE("d"))["state"]["nn"].get<bool>());
  // Stop, then the stopped transceiver refuses a direction.
  parsed(s.StopTransceiver("d", "x"));
  // A stopped transceiver is still found by its id: the error says it is stopped, not that it is
  // missing as for "nope".
  auto stopped = s.SetDirection("d", "x", "inactive");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "InvalidStateError: трансивер остановлен");
  s.ClosePeer("d");
  // Closing a peer that is already gone does nothing, while other calls on it fail.
  s.ClosePeer("d");
  auto closed = s.RestartICE("d");
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace kx::rtcbridge
