/*
 * Drives the broadcast service the way its page does: a method name with JSON arguments goes in,
 * and JSON text or an error text comes out. One group of tests runs on plain Linux, where nothing
 * can be captured; the others inject a QA source so that Start succeeds and the viewer, update,
 * failure and shutdown calls can be followed. The events the service emits are checked beside the
 * answers, because the order and number of state events matter as much as the returned values.
 */
#include "backend/stream/service.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/strings.h"
#include "fakes.h"
#include "support/log_capture.h"

namespace kx::stream {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(BroadcastService, LinuxAnswers) {
  page p;
  // The answer is compared as text, so key order and the presence of false fields are part of what
  // is checked.
  EXPECT_EQ(p.ok("Capabilities"),
            R"({"supported":false,"reason":"native_capture_not_implemented","platform":"linux",)"
            R"("window_capture":false,"monitor_capture":false,"camera_capture":false,"capture_method":"",)"
            R"("portal_picker":false,"process_audio":false,"system_except_audio":false,"system_audio":false,)"
            R"("exclude_window_from_capture":false,"borderless":false})");
  EXPECT_EQ(p.ok("Sources", "[true,false]"), "[]");
  EXPECT_EQ(p.ok("AudioApps"), "null");
  // The source is looked up before capture is attempted, so an unknown id gives the not-found text
  // and not the unsupported-platform one.
  EXPECT_EQ(p.err("Start", p.startArgs("screen:0")), "источник не найден — обновите список");
  EXPECT_EQ(p.err("Thumbnail", R"(["screen:0",320,180])"), "источник не найден — обновите список");
  EXPECT_EQ(p.ok("Active"), "false");
  EXPECT_EQ(p.ok("Viewers"), "[]");

  auto stats = json::Value::parse(p.ok("Stats"));
  EXPECT_EQ(stats["state"], "stopped");
  EXPECT_EQ(stats["target_kbps"], 0);

  // Everything that needs a broadcast.
  struct Case {
    std::string method, args;
  };
  // The broadcast check comes before any work with the arguments: ConnectSFU names an address
  // here, yet the answer is still that no broadcast is running.
  const Case needs[] = {
      {"AddViewer", R"(["v",""])"},      {"PreviewOffer", "[]"},
      {"ViewerAnswer", R"(["v","x"])"},  {"ViewerICE", R"(["v","{}"])"},
      {"Update", R"([{"profile":"eco"}])"}, {"ConnectSFU", R"(["ws://127.0.0.1:1/ws","t","d",""])"},
  };
  for (const Case& c : needs) EXPECT_EQ(p.err(c.method, c.args), "трансляция не идёт") << c.method;
  // And what quietly does nothing without one.
  EXPECT_EQ(p.ok("RemoveViewer", R"(["v"])"), "null");
  // Without a session the settings are not parsed as far as an error, so even broken JSON is
  // accepted.
  EXPECT_EQ(p.ok("SetICE", R"(["{bad"])"), "null");
  EXPECT_EQ(p.ok("DisconnectSFU"), "null");
  EXPECT_EQ(p.ok("Stop"), "null");

  struct Preview {
    std::string args, want;
  };
  // An id of the form pid:N passes the lookup although AudioApps listed nothing, and fails only
  // when capture is opened. A plain name such as chrome must be found first, so it stops earlier
  // with a different text.
  const Preview previews[] = {
      {R"(["system",""])", "Звук не удалось захватить: native capture is not supported on this platform"},
      {R"(["system_except",""])", "не найден процесс звука лаунчера"},
      {R"(["app","chrome"])", "приложение не найдено"},
      {R"(["app","pid:777"])", "Звук не удалось захватить: native capture is not supported on this platform"},
      {R"(["radio",""])", "unknown audio mode \"radio\""},
  };
  for (const Preview& c : previews) EXPECT_EQ(p.err("PreviewAudio", c.args), c.want) << c.args;
  EXPECT_EQ(p.ok("PreviewAudio", R"(["none",""])"), "null");
  EXPECT_EQ(p.ok("StopPreviewAudio"), "null");
  EXPECT_TRUE(p.events.names().empty());
}

TEST(BroadcastService, InjectedSourceLists) {
  page p;
  native::QASource qa = qaSource(&p.pipe, &p.tone);
  // The 77 does not appear in the expected JSON; 4242 does, as pid, and it is also what the audio
  // id below is built from.
  qa.Src = {"win:1", "window", "Game window", 77, 4242, "game.bin", 800, 600};
  p.inject(qa);
  EXPECT_EQ(p.ok("Sources", "[true,false]"),
            R"([{"id":"win:1","kind":"window","name":"Game window","pid":4242,"exe":"game.bin","width":800,"height":600}])");
  EXPECT_EQ(p.err("Thumbnail", R"(["win:1",320,180])"), "native capture is not supported on this platform");
  EXPECT_EQ(p.ok("AudioAppForSource", R"(["win:1"])"), R"("pid:4242")");
  // An unknown source gives an empty id and no error.
  EXPECT_EQ(p.ok("AudioAppForSource", R"(["nope"])"), R"("")");
}

TEST(BroadcastService, StartStopAndViewers) {
  kx::testing::LogLines log;
  page p;
  p.inject(qaSource(&p.pipe, &p.tone));
  // Sources is not called again after the two injections below, yet the later Start still finds
  // qa:screen.
  p.ok("Sources", "[false,false]");

  // A source that does not report support gets the platform text.
  native::QASource unsupported = qaSource(nullptr, nullptr);
  // Caps.Reason holds an internal code; the error checked below is a sentence meant for the user.
  unsupported.Caps.Supported = false;
  unsupported.Caps.Reason = "native_capture_not_implemented";
  p.inject(unsupported);
  EXPECT_EQ(p.err("Start", p.startArgs()),
            "Нативная трансляция недоступна: в системе нет Media Foundation (Windows N без Media Feature Pack). "
            "Можно транслировать через совместимый режим.");
  p.inject(qaSource(&p.pipe, &p.tone));

  auto stats = json::Value::parse(p.ok("Start", p.startArgs("qa:screen", R"(,"audio":"system")")));
  EXPECT_EQ(stats["state"], "live");
  EXPECT_EQ(stats["audio"], "system");
  EXPECT_EQ(p.ok("Active"), "true");
  EXPECT_TRUE(p.events.waitFor("stream:state", {{"state", "live"}}));
  EXPECT_EQ(log.Matching("[stream] трансляция: QA screen (monitor), профиль game, звук system").size(), 1u);
  // A second Start is refused while the first broadcast is live. Only one that has ended in error
  // may be replaced, as shown further down.
  EXPECT_EQ(p.err("Start", p.startArgs()), "трансляция уже идёт");

  // Viewers: the preview is not listed; malformed ICE fails AddViewer.
  EXPECT_TRUE(json::Value::parse(p.ok("PreviewOffer")).is_string());
  auto offer = p.ok("AddViewer", R"(["bob",""])");
  EXPECT_NE(offer.find("m=video"), std::string::npos);
  // The failed call must leave nothing behind, so eve is missing from the list checked next.
  EXPECT_FALSE(p.err("AddViewer", R"(["eve","{oops"])").empty());
  EXPECT_EQ(p.ok("Viewers"), R"(["bob"])");
  EXPECT_EQ(p.ok("ViewerAnswer", R"(["bob","v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 104\r\n"])"), "null");
  EXPECT_EQ(p.err("ViewerAnswer", R"(["nobody","v=0\r\n"])"), "no viewer \"nobody\"");
  p.ok("SetICE", R"(["{\"ice_servers\":[{\"urls\":[\"turn:t:3478\"]}],\"ice_transport_policy\":\"relay\"}"])");
  EXPECT_EQ(p.links.last("bob")->configs.size(), 1u);
  // With a session running, broken settings still answer without an error, but they must not reach
  // the connection: its count of configurations stays at 1.
  p.ok("SetICE", R"(["{broken"])");
  EXPECT_EQ(p.links.last("bob")->configs.size(), 1u);
  p.ok("RemoveViewer", R"(["bob"])");
  EXPECT_EQ(p.ok("Viewers"), "[]");

  // Update: an empty profile leaves the plan, an empty audio the audio.
  p.pipe->pause(true);
  // The count is taken just before Update, so an unchanged size shows that the plan was not
  // applied to the pipe again.
  size_t fpsCalls = p.pipe->fpsSet.size();
  auto u = json::Value::parse(p.ok("Update", R"([{"profile":"","tariff":{"max_video_kbps":500},"audio":""}])"));
  EXPECT_EQ(p.pipe->fpsSet.size(), fpsCalls);
  EXPECT_EQ(u["audio"], "system");
  // The 500 in the tariff is ignored because the profile is empty; with a profile given, the next
  // call brings the target down to 500.
  EXPECT_EQ(u["target_kbps"], 1200);
  u = json::Value::parse(p.ok("Update", R"([{"profile":"eco","tariff":{"max_video_kbps":500},"audio":"none"}])"));
  EXPECT_EQ(u["profile"], "eco");
  EXPECT_EQ(u["target_kbps"], 500);
  EXPECT_EQ(u["audio"], "none");
  // Failing to open the new audio is reported as an error of Update, with a text saying that the
  // broadcast itself goes on.
  EXPECT_EQ(p.err("Update", R"([{"audio":"system_except"}])"),
            "Приложение для звука не найдено (закрыто?). Трансляция идёт без его звука.");

  // A broadcast that ended in error is replaced without a Stop.
  p.pipe->die(Error("source_lost: gone"));
  p.pipe->pause(false);
  // The error has to be seen before the next Start, because a broadcast that is still live would
  // refuse it.
  ASSERT_TRUE(p.events.waitFor("stream:state", {{"state", "error"}}));
  auto again = json::Value::parse(p.ok("Start", p.startArgs()));
  EXPECT_EQ(again["state"], "live");
  // Replacing a failed broadcast adds no "stopped" between the error and the new live state.
  EXPECT_EQ(p.events.named("stream:state").size(), 3u);  // live, error, live

  auto began = std::chrono::steady_clock::now();
  StopForExit(p.svc.get(), 4s);
  // The 4 s is an upper limit; finishing sooner shows that the call returns once stopping is done.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_EQ(json::Value::parse(p.ok("Stats"))["state"], "stopped");
  EXPECT_EQ(p.events.named("stream:state").back()["state"], "stopped");
}

TEST(BroadcastService, NoEventsBeforeStartup) {
  // With false the page has not gone through startup. Start and Stop still work, but the live and
  // stopped states they would announce are not sent.
  page p(false);
  p.inject(qaSource(&p.pipe, &p.tone));
  p.ok("Sources", "[false,false]");
  p.ok("Start", p.startArgs());
  p.ok("Stop");
  EXPECT_TRUE(p.events.names().empty());
}

TEST(BroadcastService, DataURL) {
  // Three bytes a pixel for an 8x4 picture, 96 bytes of one even grey.
  std::vector<std::uint8_t> rgb(8 * 4 * 3, 200);
  struct Case {
    std::string format, prefix, magic;
  };
  const Case cases[] = {
      {"jpeg", "data:image/jpeg;base64,", "\xff\xd8\xff"},
      {"png", "data:image/png;base64,", "\x89PNG"},
  };
  for (const Case& c : cases) {
    std::string u = dataURL(c.format, 8, 4, rgb);
    ASSERT_TRUE(strings::HasPrefix(u, c.prefix)) << u;
    auto raw = base64::Decode(u.substr(c.prefix.size()), base64::Encoding::Std);
    ASSERT_TRUE(raw);
    // The signature at the start of the decoded bytes proves that the encoder matches the declared
    // type, which the prefix alone would not.
    EXPECT_TRUE(strings::HasPrefix(*raw, c.magic));
  }
  // Without pixels the result is an empty string, not a URL with an empty body.
  EXPECT_EQ(dataURL("jpeg", 8, 4, {}), "");
}

}  // namespace
}  // namespace kx::stream
