/*
 * Exercises a broadcast session and its viewers against a fake pipe, fake links, a fake audio tone
 * and a fake clock. A rig starts the session; the cases then push frames, connection states, RTCP
 * feedback or failures in by hand, and read the effect from the links, the events and the pipe's
 * request counter. Rules that depend on time are driven by advancing the fake clock, while the 20
 * s waits are real time limits for work done on other threads. The remaining tests check two
 * helpers: which H.264 profiles an answer accepts, and how audio errors are worded.
 */
#include "backend/stream/session.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes.h"
#include "support/log_capture.h"

namespace kx::stream {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kx::testing::FakeClock;
using kx::testing::LogLines;

// A start that fails reports only through its return value. The error must still match
// ErrNotSupported after the reason has been appended to its text, and the event callback must not
// be called.
TEST(BroadcastSession, StartWithoutSourceFailsQuietly) {
  eventLog events;
  native::Source src{"x", "monitor", "X"};
  auto r = Session::startSession(nullptr, 0, events.fn(), nullptr, StartRequest{}, src);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), native::ErrNotSupported()));
  EXPECT_EQ(r.error().message(), "native capture is not supported on this platform: native_capture_not_implemented");
  EXPECT_TRUE(events.names().empty());
}

TEST(BroadcastSession, EdgeCases) {
  const rigCase cases[] = {
      {"system_except without a launcher process: live, warned",
       [](rig& r) {
         StartRequest req;
         req.Audio = "system_except";
         // Audio trouble does not fail a start: the session goes live and the caller learns of it
         // from one warning.
         ASSERT_TRUE(r.start(req));
         EXPECT_EQ(r.s->State(), "live");
         auto w = r.events.named("stream:warning");
         ASSERT_EQ(w.size(), 1u);
         EXPECT_EQ(w[0]["code"], "audio_failed");
         EXPECT_EQ(w[0]["message"], "Приложение для звука не найдено (закрыто?). Трансляция идёт без его звука.");
         EXPECT_FALSE(r.s->audioInfo().running);
       }},
      {"audio without platform support",
       [](rig& r) {
         // Working on a copy leaves the rig's own source with its audio intact.
         native::QASource noAudio = r.qa;
         noAudio.OpenAudio = nullptr;
         StartRequest req;
         req.Audio = "system";
         ASSERT_TRUE(r.start(req, nullptr, 0, &noAudio));
         auto w = r.events.named("stream:warning");
         ASSERT_EQ(w.size(), 1u);
         EXPECT_EQ(w[0]["message"], "Звук не удалось захватить: native capture is not supported on this platform");
       }},
      {"unknown audio mode and missing app",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         auto st = r.s->setAudio("karaoke", nullptr);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().message(), "unknown audio mode \"karaoke\"");
         // The mode is known here but no app was given, so the error differs from the one above.
         // Neither failure ends the session, as the successful call below shows.
         st = r.s->setAudio("app", nullptr);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().message(), "audio app not found");
         native::AudioApp app{"pid:77", 77, "Player"};
         ASSERT_TRUE(r.s->setAudio("app", &app));
         auto a = r.s->audioInfo();
         EXPECT_EQ(a.mode, "app");
         EXPECT_EQ(a.name, "Player");
         EXPECT_TRUE(a.running);
       }},
      {"same id replaces and closes the older viewer",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         ASSERT_TRUE(r.s->AddViewer("v1", {}, "", false));
         auto first = r.links.last("v1");
         ASSERT_TRUE(r.s->AddViewer("v1", {}, "", false));
         auto second = r.links.last("v1");
         ASSERT_NE(first, second);
         ASSERT_EQ(r.s->snapshot().size(), 1u);
         // The addresses are compared to prove that the surviving entry is the newer link, since
         // both viewers share one id.
         EXPECT_EQ(&r.s->snapshot()[0]->link(), second.get());
         std::unique_lock lk(first->mu);
         // The older link may be closed on another thread after AddViewer has returned, hence the
         // wait.
         EXPECT_TRUE(first->cv.wait_for(lk, 20s, [&] { return first->closed; }));
       }},
      {"key frame requests merge within 300 ms",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         ASSERT_TRUE(r.s->AddViewer("a", {}, "", false));
         ASSERT_TRUE(r.s->AddViewer("b", {}, "", false));
         int before = r.pipe->keyRequests;
         // Moves past the merge window of requests made while the viewers were being added;
         // otherwise the first request below could be swallowed.
         r.clock.Advance(1s);
         r.s->requestKeyframe("a");
         r.clock.Advance(100ms);
         r.s->requestKeyframe("b");
         EXPECT_EQ(r.pipe->keyRequests - before, 1);
         // This makes 301 ms since the request that was sent. The merged one at 100 ms must not
         // restart the window, or this request, 201 ms after it, would be lost too. The window is
         // shared by both viewers.
         r.clock.Advance(201ms);
         r.s->requestKeyframe("b");
         EXPECT_EQ(r.pipe->keyRequests - before, 2);
       }},
      {"baseline answer switches once",
       [](rig& r) {
         LogLines log;
         ASSERT_TRUE(r.start({}));
         ASSERT_TRUE(r.s->AddViewer("a", {}, "", false));
         ASSERT_TRUE(r.s->AddViewer("b", {}, "", false));
         ASSERT_TRUE(r.s->ViewerAnswer("a", answerSDP("104")));
         // 66 is the H.264 Baseline profile and 100 is High. Payload 104 stands for Baseline in
         // these answers and 102 for High, so accepting only 104 forces the switch for the shared
         // encoder.
         EXPECT_EQ(r.pipe->profile, 66);
         r.pipe->SetProfile(100);  // would show a second switch
         ASSERT_TRUE(r.s->ViewerAnswer("b", answerSDP("104")));
         EXPECT_EQ(r.pipe->profile, 100);
         EXPECT_EQ(log.Matching("не принимает H.264 High").size(), 1u);
         EXPECT_EQ(r.s->GetStats().Codec, "H.264 Baseline");
         // An answer with only an audio section accepts no H.264 at all and is an error; it is not
         // a reason to switch.
         auto bad = r.s->ViewerAnswer("b", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n");
         ASSERT_FALSE(bad);
         EXPECT_EQ(bad.error().message(), "зритель не принимает H.264");
         auto none = r.s->ViewerAnswer("zz", answerSDP("102"));
         ASSERT_FALSE(none);
         EXPECT_EQ(none.error().message(), "no viewer \"zz\"");
       }},
      {"a read error after Stop ends quietly",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         r.s->Stop();
         r.pipe->die(Error("late"));
         EXPECT_EQ(r.s->State(), "stopped");
         // The only state event is "stopped". Starting the session adds none here, so a count of 1
         // also shows that the late error was not announced.
         EXPECT_TRUE(r.events.named("stream:state").size() == 1);
         EXPECT_EQ(r.events.named("stream:state")[0]["state"], "stopped");
         auto add = r.s->AddViewer("late", {}, "", false);
         ASSERT_FALSE(add);
         EXPECT_EQ(add.error().message(), "stream stopped");
       }},
      {"fail after Stop changes nothing",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         r.s->Stop();
         // After Stop the state is final: a late failure neither changes it nor sends a second
         // event.
         r.s->fail("late failure");
         EXPECT_EQ(r.s->State(), "stopped");
         EXPECT_TRUE(r.events.named("stream:state").size() == 1);
       }},
      {"Stop after fail does not say stopped",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         r.s->fail("source_lost: window gone");
         // fail only begins the shutdown, so the test waits for it to end before calling Stop.
         EXPECT_TRUE(r.s->stopWait(20s));
         r.s->Stop();
         auto states = r.events.named("stream:state");
         // Stop moves the state from error to stopped, but sends no event for it, so the error
         // remains the last thing the page was told.
         ASSERT_EQ(states.size(), 1u);
         EXPECT_EQ(states[0]["state"], "error");
         EXPECT_EQ(states[0]["source_lost"], true);
         EXPECT_EQ(r.s->State(), "stopped");
       }},
      {"a pipeline error without a reason",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         // With no reason given, the session supplies "pipeline_closed" itself. source_lost is
         // true only in the cases whose text begins with "source_lost:".
         r.pipe->die(std::nullopt);
         ASSERT_TRUE(r.events.waitFor("stream:state", {{"state", "error"}}));
         auto st = r.events.named("stream:state")[0];
         EXPECT_EQ(st["error"], "pipeline_closed");
         EXPECT_EQ(st["source_lost"], false);
       }},
      {"a pipeline error with its reason",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         r.pipe->die(Error("source_lost: monitor unplugged"));
         ASSERT_TRUE(r.events.waitFor("stream:state", {{"state", "error"}, {"source_lost", true}}));
         EXPECT_EQ(r.events.named("stream:state")[0]["error"], "source_lost: monitor unplugged");
       }},
      {"a full-scale negative sample is level 1",
       [](rig& r) {
         StartRequest req;
         req.Audio = "system";
         ASSERT_TRUE(r.start(req));
         ASSERT_TRUE(r.tone);
         r.tone->spike();
         // Statistics read and reset the peak; wait for the spike's buffer.
         float level = 0;
         for (int i = 0; i < 2000 && level < 1.0f; ++i) {
           // Each round waits until the tone has been read at least once more, so that the
           // statistics cover new samples.
           int seen = r.tone->reads;
           while (r.tone->reads == seen) std::this_thread::yield();
           // Reading clears the peak, so the largest value seen is kept here; a later quiet
           // reading would otherwise hide the spike. The level is a magnitude, which is why a
           // negative sample can reach 1.
           level = std::max(level, r.s->GetStats().AudioLevel);
         }
         EXPECT_FLOAT_EQ(level, 1.0f);
       }},
      {"a dying audio capture warns once and video goes on",
       [](rig& r) {
         StartRequest req;
         req.Audio = "system";
         ASSERT_TRUE(r.start(req));
         r.tone->die();
         ASSERT_TRUE(r.events.waitFor("stream:warning", {{"code", "audio_lost"}}));
         EXPECT_EQ(r.events.named("stream:warning")[0]["message"], "Звук трансляции прервался");
         // Losing the sound must not end the broadcast, so the state is checked after the warning
         // has arrived.
         EXPECT_EQ(r.s->State(), "live");
       }},
  };
  runCases(cases);
}

// The viewer between the session's pumps and its connection.
TEST(BroadcastSession, ViewerEdgeCases) {
  const rigCase cases[] = {
      {"frames wait for the connection and start with a key frame",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         auto [l, v] = r.addViewer("v");
         // The pump is running: frames pushed now are ignored.
         ASSERT_TRUE(kx::testing::Eventually([&] { return r.pipe->reads >= 5; }));
         // Five reads have passed through the pump by now, so an empty list means the frames were
         // held back and not merely late.
         EXPECT_TRUE(l->videoFrames.empty());
         l->state("connected");
         ASSERT_TRUE(l->waitFrames(3));
         std::lock_guard lk(l->mu);
         EXPECT_TRUE(l->videoFrames[0].key);
         EXPECT_TRUE(r.events.waitFor("stream:viewer", {{"viewer_id", "v"}, {"state", "connected"},
                                                        {"transport", "direct"}, {"preview", false}}));
       }},
      {"a full queue is emptied, counts 12 and asks for a key frame",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         // The pump must be quiet here, because its own frames would take places in the queue and
         // upset the exact counts below.
         ASSERT_TRUE(r.pauseVideo());
         auto [l, v] = r.addViewer("v");
         l->blockWrites(true);
         l->state("connected");
         const auto& clip = h264Clip();
         // The first frame holds the loop inside the write; twelve fill the
         // queue; the thirteenth overflows it.
         v->pushVideo(std::make_shared<vframe>(vframe{clip[0].data, 0ns, true}));
         {
           std::unique_lock lk(l->mu);
           // Only when the writer is waiting has the first frame left the queue. Without this wait
           // it could still hold a place, and the twelfth delta would overflow instead of the
           // thirteenth.
           ASSERT_TRUE(l->cv.wait_for(lk, 20s, [&] { return l->writersWaiting == 1; }));
         }
         // Connecting has already asked for a key frame; a second later the overflow's request can
         // no longer be merged with that one.
         r.clock.Advance(1s);
         int before = r.pipe->keyRequests;
         // Cleared by hand so that a true value further down can only come from the overflow.
         v->needKey = false;
         auto delta = std::make_shared<vframe>(vframe{clip[1].data, 1ns, false});
         for (int i = 0; i < 12; ++i) v->pushVideo(delta);
         EXPECT_EQ(v->collect().Dropped, 0);
         v->pushVideo(delta);
         // The twelve queued frames are thrown away together, because later deltas are of no use
         // once earlier ones are missing. The frame that caused the overflow is not in the count.
         EXPECT_EQ(v->collect().Dropped, 12);
         EXPECT_TRUE(v->needKey.load());
         EXPECT_EQ(r.pipe->keyRequests - before, 1);
         // Releases the write that has been held since the first frame.
         l->blockWrites(false);
       }},
      {"delta frames while a key is awaited are dropped; re-asked every 1.5 s",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         ASSERT_TRUE(r.pauseVideo());
         auto [l, v] = r.addViewer("v");
         l->state("connected");
         const auto& clip = h264Clip();
         r.clock.Advance(1s);
         int before = r.pipe->keyRequests;
         auto delta = std::make_shared<vframe>(vframe{clip[1].data, 1ns, false});
         // The viewer drops frames on its own thread, so the request count means something only
         // after the drop has been counted. A failed ASSERT in here leaves just the lambda; the
         // case itself goes on.
         auto waitDropped = [&](std::int64_t n) {
           ASSERT_TRUE(kx::testing::Eventually([&] { return v->collect().Dropped >= n; })) << n;
         };
         v->pushVideo(delta);
         waitDropped(1);
         EXPECT_EQ(r.pipe->keyRequests - before, 0);  // asked at connect, 1 s ago
         // This makes 1.6 s since the request at connect, past the 1.5 s limit, so the next delta
         // asks again.
         r.clock.Advance(600ms);
         v->pushVideo(delta);
         waitDropped(2);
         EXPECT_EQ(r.pipe->keyRequests - before, 1);
         // Only 1 s has passed since that second request, so the third delta is dropped without
         // asking.
         r.clock.Advance(1s);
         v->pushVideo(delta);
         waitDropped(3);
         EXPECT_EQ(r.pipe->keyRequests - before, 1);
         // A key frame ends the wait: it is written to the link and needKey is cleared.
         v->pushVideo(std::make_shared<vframe>(vframe{clip[0].data, 2ns, true}));
         ASSERT_TRUE(l->waitFrames(1));
         EXPECT_FALSE(v->needKey.load());
       }},
      {"candidates before the answer: 64 kept, relay dropped when asked",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         auto [l, v] = r.addViewer("v");
         // The ports run from 5000 to 5064. The candidate beyond the limit is dropped without an
         // error, so each call is still expected to succeed.
         for (int i = 0; i < 65; ++i) {
           std::string c = "candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 " + std::to_string(5000 + i) +
                           " typ host";
           ASSERT_TRUE(r.s->ViewerICE("v", json::Marshal(iceCandidate{c, "0", 0, std::nullopt})));
         }
         // An empty candidate marks the end of the list. It is accepted but not stored, unlike
         // broken JSON, which is an error.
         ASSERT_TRUE(r.s->ViewerICE("v", R"({"candidate":"","sdpMid":"0"})"));
         EXPECT_FALSE(r.s->ViewerICE("v", "{nope"));
         v->dropRemoteRelay = true;
         ASSERT_TRUE(r.s->ViewerICE("v", R"({"candidate":"candidate:9 1 udp 1 10.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0","sdpMid":"0"})"));
         // Nothing may reach the link before the answer; the candidates are held by the viewer
         // until then.
         EXPECT_TRUE(l->candidatesAdded.empty());
         ASSERT_TRUE(r.s->ViewerAnswer("v", answerSDP("102 104")));
         {
           std::lock_guard lk(l->mu);
           ASSERT_EQ(l->candidatesAdded.size(), 64u);
           // Port 5063 belongs to the 64th candidate, so the earliest ones are kept and the newest
           // is refused.
           EXPECT_NE(l->candidatesAdded.back().find(" 5063 "), std::string::npos);
         }
         // After the answer a candidate goes straight to the link. The srflx one brings the count
         // to 65, and the relay one that follows is still filtered out.
         ASSERT_TRUE(r.s->ViewerICE("v", R"({"candidate":"candidate:8 1 udp 1 10.0.0.2 3478 typ srflx","sdpMid":"0"})"));
         ASSERT_TRUE(r.s->ViewerICE("v", R"({"candidate":"candidate:9 1 udp 1 10.0.0.1 3478 typ relay","sdpMid":"0"})"));
         std::lock_guard lk(l->mu);
         EXPECT_EQ(l->candidatesAdded.size(), 65u);
       }},
      {"the preview ignores new ICE settings; others take them cleaned",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         ASSERT_TRUE(r.s->AddViewer("self", {{{"stun:x:3478"}}}, "relay", true));
         ASSERT_TRUE(r.s->AddViewer("v", {}, "", false));
         // The preview drops the servers it was given at creation, not only those that arrive
         // later.
         EXPECT_TRUE(r.links.last("self")->cfg.ice.Servers.empty());
         EXPECT_TRUE(r.links.last("self")->cfg.preview);
         // Cleaning trims spaces, removes blank URLs and then drops a server that has none left,
         // so two entries become the single turn:t:3478.
         r.s->SetICE({{{" turn:t:3478 ", " "}, "u", "p"}, {{""}}}, "relay");
         EXPECT_TRUE(r.links.last("self")->configs.empty());
         auto l = r.links.last("v");
         ASSERT_EQ(l->configs.size(), 1u);
         EXPECT_EQ(l->configs[0].Servers, (std::vector<ICEServer>{{{"turn:t:3478"}, "u", "p"}}));
         EXPECT_EQ(l->configs[0].Policy, "relay");
       }},
      {"ack age is -1 until the first report progress",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         ASSERT_TRUE(r.s->AddViewer("v", {}, "", false));
         auto l = r.links.last("v");
         EXPECT_EQ(r.viewerOf("v")->collect().AckAgeMs, -1);
         // The report must name the video stream, 0x1234 here, to count as progress. Its time is
         // taken from the clock, so advancing by 250 ms gives an age of 250.
         l->ev.onRTCP({{{{0x1234, 10}}}, 0});
         r.clock.Advance(250ms);
         EXPECT_EQ(r.viewerOf("v")->collect().AckAgeMs, 250);
         // Reports about other streams say nothing about the video.
         l->ev.onRTCP({{{{0x9999, 11}}}, 0});
         EXPECT_EQ(r.viewerOf("v")->collect().AckAgeMs, 250);
         // A progress taken after a reader's clock was read is a fresh
         // one for that reader, not none.
         const std::int64_t before = r.viewerOf("v")->ackAt.load() - 1'000'000;
         // The reader's time is 1 ms before the progress. A plain subtraction would give a
         // negative age, which could be taken for the -1 that means no progress yet, so the result
         // is held at 0.
         EXPECT_EQ(r.viewerOf("v")->ackAgeNS(before), 0);
       }},
      {"a key-frame request over RTCP",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         ASSERT_TRUE(r.s->AddViewer("v", {}, "", false));
         auto l = r.links.last("v");
         r.clock.Advance(1s);
         int before = r.pipe->keyRequests;
         // Cleared first, so that the true value below is the work of the RTCP request. The clock
         // was moved on for the same reason as above: to keep the request from being merged with
         // the one at connect.
         r.viewerOf("v")->needKey = false;
         l->ev.onRTCP({{}, 1});
         EXPECT_EQ(r.viewerOf("v")->collect().PLIs, 1);
         EXPECT_TRUE(r.viewerOf("v")->needKey.load());
         EXPECT_EQ(r.pipe->keyRequests - before, 1);
       }},
      {"a failed connection is removed and closed",
       [](rig& r) {
         ASSERT_TRUE(r.start({}));
         ASSERT_TRUE(r.s->AddViewer("v", {}, "", false));
         auto l = r.links.last("v");
         l->state("failed");
         // The viewer is gone from the list as soon as the state callback returns, while closing
         // the link may finish later on another thread.
         EXPECT_TRUE(r.s->snapshot().empty());
         EXPECT_TRUE(r.events.waitFor("stream:viewer", {{"viewer_id", "v"}, {"state", "failed"}}));
         std::unique_lock lk(l->mu);
         EXPECT_TRUE(l->cv.wait_for(lk, 20s, [&] { return l->closed; }));
       }},
  };
  runCases(cases);
}

TEST(BroadcastSession, AnswerProfiles) {
  struct Case {
    std::string sdp;
    bool ok, high, baseline;
  };
  // Only payloads of the video section count: the last answer lists 102 under audio and is still
  // refused.
  const Case cases[] = {
      {answerSDP("104"), true, false, true},
      {answerSDP("102 104"), true, true, true},
      {answerSDP("102"), true, true, false},
      {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 102\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    auto r = answerProfiles(c.sdp);
    ASSERT_EQ(bool(r), c.ok) << c.sdp;
    // A failed result holds no profiles, so the loop moves on before they are read.
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "зритель не принимает H.264");
      continue;
    }
    EXPECT_EQ(r->high, c.high);
    EXPECT_EQ(r->baseline, c.baseline);
  }
}

TEST(BroadcastSession, AudioErrorText) {
  struct Case {
    std::string err, want;
  };
  // The text of the error selects the message. "audio app not found" is exactly what setAudio
  // returns for a missing app, so changing that wording in one place would turn the special
  // message into the general one. An unrecognised error is appended to the general sentence
  // unchanged.
  const Case cases[] = {
      {"wasapi: process_loopback unavailable",
       "Звук приложения недоступен на этой версии Windows. Трансляция идёт без звука приложения."},
      {"device busy", "Звук не удалось захватить: device busy"},
      {"audio app not found", "Приложение для звука не найдено (закрыто?). Трансляция идёт без его звука."},
  };
  for (const Case& c : cases) EXPECT_EQ(audioErrorText(Error(c.err)), c.want);
}

}  // namespace
}  // namespace kx::stream
