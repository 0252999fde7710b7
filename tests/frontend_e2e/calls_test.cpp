// Calls between two launchers against the development world: alina (user
// 1) calls boris (user 2) from their conversation; each side's call window
// is driven through its own control server. The microphones are WebKit's
// mock capture (a test tone), so each side hears the other through the
// media bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "frontend_e2e/desktop.h"
#include "frontend_e2e/support/page.h"
#include "support/eventually.h"
#include "support/tempdir.h"

namespace kx::e2e {
namespace {

constexpr int kAlina = 1;
constexpr int kBoris = 2;
constexpr int kTheirChat = 1;

std::string phaseIs(const std::string& phase) {
  return "document.querySelector('[data-testid=call-window]')?.dataset.phase === '" + phase + "'";
}

std::string tile(int user, const std::string& extra = "") {
  return "[data-testid=call-participant][data-user=\"" + std::to_string(user) + "\"]" + extra;
}

class Calls : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (HasFatalFailure()) return;
    auto& w = StartWorld({"--public"});
    ASSERT_TRUE(w.ok());
    const std::vector<std::string> env = {"KESTROVA_QA_MOCK_MEDIA=1", "KESTROVA_QA_YOUTUBE_BASE=" + w.url() + "/youtube",
                                          "KESTROVA_QA_RUTUBE_BASE=" + w.url() + "/rutube"};
    a_ = &Launch({.env = env, .signInAs = "alina@devworld.test", .password = "devworld-1"});
    ASSERT_TRUE(a_->ok());
    b_ = &LaunchPeer("boris", {.env = env, .signInAs = "boris@devworld.test", .password = "devworld-2"});
    ASSERT_TRUE(b_->ok());
    ASSERT_TRUE(a_->WaitFirstPaint());
    ASSERT_TRUE(b_->WaitFirstPaint());
    a_->Click("[data-testid=nav-messenger]");
    const std::string conv = "[data-testid=messenger-conv-" + std::to_string(kTheirChat) + "]";
    ASSERT_TRUE(a_->WaitShown(conv));
    a_->Click(conv);
    ASSERT_TRUE(a_->WaitShown("[data-testid=messenger-call]"));
  }

  void TearDown() override {
    // A call window left open covers the main window, whose picture the
    // launcher's own teardown takes: the windows go first.
    for (auto* w : {aCall_.get(), bCall_.get()})
      if (w && w->ok()) {
        if (!HasFatalFailure()) w->CheckConsole();
        w->QA("POST", "/quit");
        w->WaitClosed();
      }
    aCall_.reset();
    bCall_.reset();
    PageTest::TearDown();
  }

  // alina calls; both call windows come up, hers calling, his ringing.
  void Ring() {
    a_->Click("[data-testid=messenger-call]");
    aCall_ = a_->ChildWindow("call");
    ASSERT_TRUE(aCall_->ok());
    ASSERT_TRUE(aCall_->WaitFor(phaseIs("calling"), "alina's window calls"));
    bCall_ = b_->ChildWindow("call");
    ASSERT_TRUE(bCall_->ok());
    ASSERT_TRUE(bCall_->WaitFor(phaseIs("ringing"), "boris's window rings"));
    ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, ".calls-tile--ringing")));
    EXPECT_EQ(bCall_->Text("[data-testid=call-title]"), "alina");
    EXPECT_EQ(aCall_->Text("[data-testid=call-title]"), "boris");
  }

  void Answer() {
    bCall_->Click("[data-testid=call-accept]");
    ASSERT_TRUE(bCall_->WaitFor(phaseIs("live"), "boris is in the call"));
    ASSERT_TRUE(aCall_->WaitFor(phaseIs("live"), "alina sees boris answer"));
  }

  // The call as the world keeps it, asked as alina.
  json::Value LastCall() {
    auto r = world().Call("POST", "/_world/act", json::Value{{"as", kAlina}, {"method", "GET"}, {"path", "/api/calls/history"}}.dump());
    auto calls = r.json()["body"]["calls"];
    return calls.is_array() && !calls.empty() ? calls[0] : json::Value();
  }

  Launcher* a_ = nullptr;
  Launcher* b_ = nullptr;
  std::unique_ptr<Launcher> aCall_;
  std::unique_ptr<Launcher> bCall_;
};

// The overlay card the main window starts for an incoming call is a process
// of its own, told who calls and that it is a call. What it was told is read
// from the launcher's log: the card may already be gone (the ring can end it
// before its command line is read).
void ExpectCallOverlay(Launcher& app, const std::string& caller) {
  constexpr std::string_view kTold = "overlay: PID=";
  ASSERT_TRUE(app.log().WaitFor(kTold));
  const std::string all = app.log().All();
  const auto at = all.find(kTold);
  const std::string line = all.substr(at, all.find('\n', at) - at);
  EXPECT_NE(line.find(" kind=\"call\" login=\"" + caller + "\""), std::string::npos) << line;
}

TEST_F(Calls, ACallRingsIsAnsweredBothHearEachOtherAMuteShowsAndAHangUpClosesBoth) {
  ASSERT_NO_FATAL_FAILURE(Ring());
  ExpectCallOverlay(*b_, "alina");
  aCall_->Screenshot("alina-calling");
  bCall_->Screenshot("boris-ringing");

  ASSERT_NO_FATAL_FAILURE(Answer());
  // Each side's tone crosses the bridge and lights the other's tile.
  ASSERT_TRUE(aCall_->WaitShown(tile(kBoris, "[data-link=connected]")));
  ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, "[data-link=connected]")));
  ASSERT_TRUE(aCall_->WaitShown(tile(kBoris, "[data-speaking=true]")));
  ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, "[data-speaking=true]")));
  aCall_->Screenshot("alina-hears-boris");
  bCall_->Screenshot("boris-hears-alina");

  // The devices: what the machine offers, and the uplink measured.
  aCall_->Click("[data-testid=call-devices]");
  ASSERT_TRUE(aCall_->WaitFor("document.querySelectorAll('[data-testid=call-input] option').length >= 2", "the microphone listed"));
  ASSERT_TRUE(aCall_->WaitFor("document.querySelector('[data-testid=call-link]')?.dataset.transport === 'direct' && "
                              "document.querySelector('[data-testid=call-link]').dataset.rtt !== ''",
                              "the link's statistics"));
  EXPECT_NE(aCall_->Text("[data-testid=call-broadcast]").find("Показ экрана на Linux недоступен"), std::string::npos);
  // The device reports no uplink figure of its own; the server's limits for
  // this call stand for it, after the window's process probed the world.
  const std::string granted = aCall_->Text("[data-testid=call-uplink]");
  EXPECT_NE(granted.find("тариф free · звук 32 кбит/с · видео до 1"), std::string::npos) << granted;
  EXPECT_NE(granted.find("500 кбит/с"), std::string::npos) << granted;
  auto probes = world().Call("GET", "/_world/requests?path=/api/calls/uplink-probe").json();
  EXPECT_TRUE(std::any_of(probes.begin(), probes.end(), [](const json::Value& r) {
    return r.value("user", 0) == kAlina && r.value("status", 0) == 200 && r.value("method", "") == "POST";
  })) << probes.dump();
  aCall_->Screenshot("alina-devices");
  aCall_->Click("[data-testid=call-devices]");

  aCall_->Click("[data-testid=call-mute]");
  ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, "[data-muted=true] [data-testid=call-participant-muted]")));
  // A muted microphone sends silence: boris stops hearing her.
  ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, "[data-speaking=false]")));
  ASSERT_TRUE(aCall_->WaitShown(tile(kBoris, "[data-speaking=true]")));
  bCall_->Screenshot("boris-sees-alina-muted");

  bCall_->Click("[data-testid=call-hangup]");
  EXPECT_TRUE(bCall_->WaitClosed());
  EXPECT_TRUE(aCall_->WaitClosed());
  auto call = LastCall();
  EXPECT_EQ(call.value("status", ""), "ended") << call.dump();
  EXPECT_EQ(call.value("end_reason", ""), "hangup") << call.dump();
}

// Boris's call window comes up while its own link to the server is still
// on the way (the world holds the opening of that socket): he answers
// before it is there, and the media connect once it is. Signals pushed
// meanwhile reach only his main window's socket.
TEST_F(Calls, AnAnswerBeforeTheCallWindowsLinkIsUpStillConnects) {
  // His main window's shared socket is up, so the held opening is his call
  // window's (its pack sync's socket may come up first and says nothing of it).
  auto online = world().Call("GET", "/_world/health?kind=launcher&wait_online=" + std::to_string(kBoris)).json();
  ASSERT_TRUE(std::any_of(online["online"].begin(), online["online"].end(), [](const json::Value& u) { return u == kBoris; }))
      << online.dump();
  auto held = world().Call("POST", "/_world/faults",
                           json::Value{{"kind", "slow"}, {"method", "GET"}, {"path", "/api/ws"}, {"user", kBoris}, {"times", 1}, {"delay_ms", 5000}}
                               .dump());
  ASSERT_EQ(held.status, 200) << held.body;
  ASSERT_NO_FATAL_FAILURE(Ring());
  ASSERT_NO_FATAL_FAILURE(Answer());
  ASSERT_TRUE(aCall_->WaitShown(tile(kBoris, "[data-link=connected]")));
  ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, "[data-link=connected]")));
  ASSERT_TRUE(aCall_->WaitShown(tile(kBoris, "[data-speaking=true]")));
  ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, "[data-speaking=true]")));
  // The held opening was used up: a socket of his waited meanwhile.
  auto faults = world().Call("GET", "/_world/faults").json();
  EXPECT_TRUE(faults.is_array() && faults.empty()) << faults.dump();
  aCall_->Screenshot("alina-hears-boris");
}

TEST_F(Calls, ADeclinedCallAndAMissedCallSayWhatHappened) {
  struct Case {
    std::string what;
    bool borisDeclines;  // else alina gives up before boris answers
    std::string alinaReads, borisReads, status;
  };
  const std::vector<Case> cases = {
      {"declined", true, "Звонок отклонён", "Вы отклонили звонок", "declined"},
      {"missed", false, "Вызов отменён", "Пропущенный звонок", "missed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Ring());
    if (c.borisDeclines) bCall_->Click("[data-testid=call-decline]");
    else aCall_->Click("[data-testid=call-hangup]");
    ASSERT_TRUE(aCall_->WaitText("[data-testid=call-status]", c.alinaReads));
    ASSERT_TRUE(bCall_->WaitText("[data-testid=call-status]", c.borisReads));
    aCall_->Screenshot("alina-" + c.what, true);
    bCall_->Screenshot("boris-" + c.what, true);
    EXPECT_EQ(LastCall().value("status", ""), c.status);
    // The texts stay a moment, then the windows go by themselves.
    EXPECT_TRUE(aCall_->WaitClosed());
    EXPECT_TRUE(bCall_->WaitClosed());
  }
}

// The top-level window of a page's process, as the X server names it.
std::string WindowOfPage(Launcher& page) {
  const auto ids = WindowsOf(page.QA("GET", "/health").value("pid", std::int64_t{0}));
  return ids.empty() ? "" : ids.front();
}

// The call window's own ways out while the call goes on: it goes down to
// the taskbar and comes back, opens the call's conversation and the
// launcher in the main window, and once closed the main window brings the
// call back, into which it goes straight again while boris stays in it.
TEST_F(Calls, TheCallWindowMinimisesOpensTheChatAndTheLauncherAndComesBackFromTheMainWindow) {
  WindowManager wm;
  ASSERT_TRUE(wm.up());
  ASSERT_NO_FATAL_FAILURE(Ring());
  ASSERT_NO_FATAL_FAILURE(Answer());
  ASSERT_TRUE(aCall_->WaitShown(tile(kBoris, "[data-link=connected]")));
  const std::string callID = aCall_->Eval("return document.querySelector('[data-testid=call-window]').dataset.call;").get<std::string>();
  aCall_->Screenshot("alina-in-the-call");

  {
    const std::string win = WindowOfPage(*aCall_);
    ASSERT_FALSE(win.empty());
    PropertySpy state(win, "_NET_WM_STATE");
    aCall_->Click("[data-testid=call-minimise]");
    ASSERT_TRUE(state.WaitFor("_NET_WM_STATE_HIDDEN")) << state.Last();
    // Back from the taskbar, as the player's click there does it.
    DisplayTool("xdotool", {"windowactivate", win});
    ASSERT_TRUE(state.WaitFor("_NET_WM_STATE_HIDDEN", false)) << state.Last();
    ASSERT_TRUE(aCall_->WaitFor(phaseIs("live"), "the call goes on"));
    aCall_->Screenshot("alina-restored");
  }

  // The conversation opens in the main window, over another page.
  a_->Click("[data-testid=nav-settings]");
  ASSERT_TRUE(a_->WaitShown("[data-testid=settings-page]"));
  aCall_->Click("[data-testid=call-open-chat]");
  ASSERT_TRUE(a_->WaitShown("[data-testid=messenger-conversation][data-conversation=\"" + std::to_string(kTheirChat) + "\"]"));
  a_->Screenshot("alina-chat-from-the-call");

  // The launcher comes up from the taskbar.
  {
    const std::string main = WindowOfPage(*a_);
    ASSERT_FALSE(main.empty());
    PropertySpy state(main, "_NET_WM_STATE");
    a_->Click("[data-testid=titlebar-minimise]");
    ASSERT_TRUE(state.WaitFor("_NET_WM_STATE_HIDDEN")) << state.Last();
    aCall_->Click("[data-testid=call-to-launcher]");
    ASSERT_TRUE(state.WaitFor("_NET_WM_STATE_HIDDEN", false)) << state.Last();
  }

  // Closed while the call goes on: the main window offers the way back.
  aCall_->QA("POST", "/quit");
  ASSERT_TRUE(aCall_->WaitClosed());
  ASSERT_TRUE(a_->WaitShown("[data-testid=call-bar][data-call=\"" + callID + "\"]"));
  EXPECT_NE(a_->Text("[data-testid=call-bar]").find("boris"), std::string::npos) << a_->Text("[data-testid=call-bar]");
  a_->Screenshot("alina-call-bar");
  a_->Click("[data-testid=call-bar-return]");
  aCall_ = a_->ChildWindow("call");
  ASSERT_TRUE(aCall_->ok());
  ASSERT_TRUE(aCall_->WaitFor(phaseIs("live"), "alina back in the call"));
  ASSERT_TRUE(aCall_->WaitShown(tile(kBoris, "[data-link=connected]")));
  ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, "[data-link=connected]")));
  EXPECT_TRUE(bCall_->WaitFor(phaseIs("live"), "boris stayed in the call"));
  ASSERT_TRUE(a_->WaitGone("[data-testid=call-bar]"));
  aCall_->Screenshot("alina-back-in-the-call");
  // Nothing ended: the history holds no call yet.
  EXPECT_TRUE(LastCall().is_null()) << LastCall().dump();
}

// A call started again while the last one's end is still on screen goes
// to the window showing it, which gives up its close for the new call.
TEST_F(Calls, ACallStartedAgainWhileTheLastEndIsShownTakesItsWindow) {
  ASSERT_NO_FATAL_FAILURE(Ring());
  bCall_->Click("[data-testid=call-decline]");
  ASSERT_TRUE(aCall_->WaitText("[data-testid=call-status]", "Звонок отклонён"));
  a_->Click("[data-testid=messenger-call]");
  ASSERT_TRUE(aCall_->WaitFor(phaseIs("calling"), "alina's window calls again"));
  // Past the time the end stays on screen, the window still calls.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(aCall_->WaitFor(phaseIs("calling"), "alina's window keeps calling"));
  aCall_->Screenshot("alina-calls-again");
  aCall_->Click("[data-testid=call-hangup]");
  ASSERT_TRUE(aCall_->WaitText("[data-testid=call-status]", "Вызов отменён"));
}

// The history comes from the server, so each side reads the same past call
// from its own point of view, and a call still ringing is not in it.
TEST_F(Calls, TheHistoryListsAnEarlierDeclinedCallForBothSides) {
  ASSERT_NO_FATAL_FAILURE(Ring());
  bCall_->Click("[data-testid=call-decline]");
  ASSERT_TRUE(aCall_->WaitText("[data-testid=call-status]", "Звонок отклонён"));
  const std::string declined = LastCall().value("id", "");
  ASSERT_FALSE(declined.empty());
  EXPECT_TRUE(aCall_->WaitClosed());
  EXPECT_TRUE(bCall_->WaitClosed());

  ASSERT_NO_FATAL_FAILURE(Ring());
  struct Side {
    Launcher* win;
    std::string who, heading, status;
  };
  for (const auto& side : {Side{aCall_.get(), "alina", "Исходящий", "Звонок отклонён"},
                           Side{bCall_.get(), "boris", "Входящий", "Вы отклонили звонок"}}) {
    SCOPED_TRACE(side.who);
    side.win->Click("[data-testid=call-history-toggle]");
    ASSERT_TRUE(side.win->WaitShown("[data-testid=call-history-item]"));
    auto items = side.win->Eval(
        "return [...document.querySelectorAll('[data-testid=call-history-item]')].map(e => "
        "({call: e.dataset.call, status: e.dataset.status, text: e.querySelector('strong').textContent, "
        "note: e.querySelector('[data-testid=call-history-status]').textContent}));");
    ASSERT_TRUE(items.is_array() && items.size() == 1) << items.dump();
    EXPECT_EQ(items[0].value("call", ""), declined);
    EXPECT_EQ(items[0].value("status", ""), "declined");
    EXPECT_EQ(items[0].value("text", ""), side.heading);
    EXPECT_EQ(items[0].value("note", ""), side.status);
    side.win->Screenshot(side.who + "-history");
  }
}

// In a group call the one who started it puts a member out and rings her
// again; the others see both through the call's state, and only the
// starter has the controls.
TEST_F(Calls, TheStarterOfAGroupCallPutsAMemberOutAndRingsHerAgain) {
  constexpr int kGroup = 3;
  constexpr int kVera = 3;  // a member of the group who never answers
  const std::string conv = "[data-testid=messenger-conv-" + std::to_string(kGroup) + "]";
  ASSERT_TRUE(a_->WaitShown(conv));
  a_->Click(conv);
  ASSERT_TRUE(a_->WaitText("[data-testid=messenger-title]", "Шахтёры"));
  a_->Click("[data-testid=messenger-call]");
  aCall_ = a_->ChildWindow("call");
  ASSERT_TRUE(aCall_->ok());
  ASSERT_TRUE(aCall_->WaitFor(phaseIs("calling"), "alina's group call calls"));
  bCall_ = b_->ChildWindow("call");
  ASSERT_TRUE(bCall_->ok());
  ASSERT_TRUE(bCall_->WaitFor(phaseIs("ringing"), "boris's window rings"));
  ASSERT_TRUE(aCall_->WaitShown(tile(kVera, "[data-status=ringing] [data-testid=call-kick]")));
  EXPECT_FALSE(bCall_->Eval("return !!document.querySelector('[data-testid=call-kick], [data-testid=call-invite]');").get<bool>());

  aCall_->Click(tile(kVera, " [data-testid=call-kick]"));
  ASSERT_TRUE(aCall_->WaitShown(tile(kVera, "[data-status=kicked] [data-testid=call-invite]")));
  ASSERT_TRUE(bCall_->WaitShown(tile(kVera, "[data-status=kicked]")));
  EXPECT_EQ(aCall_->Text(tile(kVera, " .calls-tile__state")), "исключён");
  aCall_->Screenshot("alina-put-vera-out");

  aCall_->Click(tile(kVera, " [data-testid=call-invite]"));
  ASSERT_TRUE(aCall_->WaitShown(tile(kVera, "[data-status=ringing] [data-testid=call-kick]")));
  ASSERT_TRUE(bCall_->WaitShown(tile(kVera, "[data-status=ringing]")));
  bCall_->Screenshot("boris-sees-vera-rung-again");
}

TEST_F(Calls, WatchTogetherFindsVideosOnBothSitesAndPlayAndPauseReachTheOtherSide) {
  ASSERT_NO_FATAL_FAILURE(Ring());
  ASSERT_NO_FATAL_FAILURE(Answer());
  aCall_->Click("[data-testid=call-watch]");
  ASSERT_TRUE(aCall_->WaitShown("[data-testid=call-watch-panel]"));

  for (const std::string provider : {"rutube", "youtube"}) {
    SCOPED_TRACE(provider);
    aCall_->Click("[data-testid=call-watch-provider-" + provider + "]");
    aCall_->SetValue("[data-testid=call-watch-query]", provider == "youtube" ? "замок" : "сервер");
    aCall_->Click("[data-testid=call-watch-go]");
    ASSERT_TRUE(aCall_->WaitShown("[data-testid=call-watch-results][data-provider=" + provider + "] [data-testid=call-watch-result]"));
    auto titles = aCall_->Eval(
        "return [...document.querySelectorAll('[data-testid=call-watch-result-title]')].map(e => e.textContent);");
    EXPECT_EQ(titles, json::Value::array({"Строим замок в Minecraft", "Выживание на сервере DevWorld SMP", "Обзор сборки Техномагия"}));
    EXPECT_EQ(aCall_->Text("[data-testid=call-watch-result-duration]"), "12:34");
    aCall_->Screenshot("alina-" + provider + "-results");
  }

  aCall_->Click("[data-testid=call-watch-result]");
  // boris's panel opens by itself on the video alina picked, playing.
  ASSERT_TRUE(bCall_->WaitShown("[data-testid=call-watch-now][data-playing=true]"));
  EXPECT_EQ(bCall_->Text("[data-testid=call-watch-now-title]"), "Строим замок в Minecraft");
  // Beside it, what the site offers next, without the video itself.
  ASSERT_TRUE(bCall_->WaitShown("[data-testid=call-watch-related] [data-id]"));
  EXPECT_EQ(bCall_->Count("[data-testid=call-watch-related] [data-id=dQw4w9WgXcQ]"), 0);
  bCall_->Screenshot("boris-watching");

  aCall_->Click("[data-testid=call-watch-pause]");
  ASSERT_TRUE(bCall_->WaitShown("[data-testid=call-watch-now][data-playing=false]"));
  EXPECT_EQ(bCall_->Text("[data-testid=call-watch-now-state]"), "пауза");
  bCall_->Screenshot("boris-sees-pause");
  // And the other way round.
  bCall_->Click("[data-testid=call-watch-play]");
  ASSERT_TRUE(aCall_->WaitShown("[data-testid=call-watch-now][data-playing=true]"));
  aCall_->Screenshot("alina-sees-play");

  aCall_->Click("[data-testid=call-hangup]");
  EXPECT_TRUE(aCall_->WaitClosed());
  EXPECT_TRUE(bCall_->WaitClosed());
}

// alina's screen broadcast plays in boris's call window. This platform
// cannot capture a screen, so the world calls him in her name and a WebRTC
// peer of the world sends the broadcast, answering the call signals her
// window would answer: a moving 320x180 picture. (Her own launcher stays
// out of this call: its window would report her screen as not shown.)
TEST_F(Calls, ABroadcastInTheCallPlaysForTheViewerAndLeavingItEndsHisConnection) {
  auto act = [&](const std::string& method, const std::string& path, const json::Value& body) {
    return world().Call("POST", "/_world/act", json::Value{{"as", kAlina}, {"method", method}, {"path", path}, {"body", body}}.dump()).json();
  };
  auto started = act("POST", "/api/calls", {{"conversation_id", kTheirChat}});
  ASSERT_EQ(started.value("status", 0), 200) << started.dump();
  const std::string cid = started["body"]["call"]["id"].get<std::string>();
  bCall_ = b_->ChildWindow("call");
  ASSERT_TRUE(bCall_->ok());
  ASSERT_TRUE(bCall_->WaitFor(phaseIs("ringing"), "boris's window rings"));
  bCall_->Click("[data-testid=call-accept]");
  ASSERT_TRUE(bCall_->WaitFor(phaseIs("live"), "boris is in the call"));
  ASSERT_EQ(world().Call("POST", "/_world/broadcast", json::Value{{"user_id", kAlina}, {"call_id", cid}}.dump()).status, 200);
  auto viewers = [&] { return world().Call("GET", "/_world/broadcast").json()[std::to_string(kAlina)]; };
  // Nobody watches before boris asks.
  EXPECT_TRUE(viewers()["viewers"].empty()) << viewers().dump();
  // Before she shows her screen, her tile offers nothing to watch.
  EXPECT_EQ(bCall_->Count("[data-testid=call-watch-cast]"), 0);
  EXPECT_EQ(act("POST", "/api/calls/" + cid + "/media", {{"screen", true}}).value("status", 0), 200);
  ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, "[data-screen=true] [data-testid=call-watch-cast]")));

  bCall_->Click("[data-testid=call-watch-cast]");
  ASSERT_TRUE(bCall_->WaitShown("[data-testid=call-cast-panel]"));
  const std::string video = "document.querySelector('[data-testid=call-cast-video]')";
  ASSERT_TRUE(bCall_->WaitFor(video + "?.getVideoPlaybackQuality().totalVideoFrames > 0", "the broadcast's frames play"));
  ASSERT_TRUE(bCall_->WaitShown("[data-testid=call-cast-panel][data-phase=live]"));
  EXPECT_EQ(bCall_->Eval("const v = " + video + "; return [v.videoWidth, v.videoHeight];"), json::Value::array({320, 180}));
  // The picture keeps coming: more frames shown a moment later.
  const int shown = bCall_->Eval("return " + video + ".getVideoPlaybackQuality().totalVideoFrames;").get<int>();
  ASSERT_TRUE(bCall_->WaitFor(video + ".getVideoPlaybackQuality().totalVideoFrames > " + std::to_string(shown + 10), "more frames"));
  // The figures are the bridge's: frames, rate and bits received.
  const std::string stats = "document.querySelector('[data-testid=call-cast-stats]')?.dataset";
  ASSERT_TRUE(bCall_->WaitFor(stats + ".received > 0 && " + stats + ".fps > 0 && " + stats + ".kbps > 0", "the statistics"));
  EXPECT_NE(bCall_->Text("[data-testid=call-cast-stats]").find("320×180"), std::string::npos);
  auto watching = viewers()["viewers"][std::to_string(kBoris)];
  EXPECT_EQ(watching.value("state", ""), "connected") << viewers().dump();
  bCall_->Screenshot("boris-watches-alina");
  // His wish for another quality goes to the broadcaster.
  bCall_->SetValue("[data-testid=call-cast-quality]", "eco");
  EXPECT_TRUE(kx::testing::Eventually([&] { return viewers()["asked"] == json::Value::array({"eco"}); })) << viewers().dump();

  // Leaving closes his connection on the broadcaster's side too.
  bCall_->Click("[data-testid=call-cast-leave]");
  ASSERT_TRUE(bCall_->WaitGone("[data-testid=call-cast-panel]"));
  EXPECT_TRUE(kx::testing::Eventually([&] { return viewers()["viewers"].empty(); })) << viewers().dump();
  EXPECT_EQ(viewers()["left"], json::Value::array({kBoris}));
  bCall_->Screenshot("boris-left");

  bCall_->Click("[data-testid=call-hangup]");
  EXPECT_TRUE(bCall_->WaitClosed());
}

// boris asks to watch alina's broadcast (the world's peer in her name, as
// above) while one side's link to the server is not up yet: his call
// window's socket, held by the world, or her broadcasting side's, which
// loses what is sent to it meanwhile as a window whose socket is still
// opening does. Once both are up the picture plays.
TEST_F(Calls, ABroadcastAskedForBeforeEitherSidesLinkIsUpStillPlays) {
  struct Case {
    std::string what;
    bool hisSocketHeld;
  };
  const std::vector<Case> cases = {{"his call window's socket held", true}, {"her broadcasting side's link not up", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // His main window's shared socket is up, so a held opening is his call
    // window's: held, it would keep the call from his main window too.
    auto online = world().Call("GET", "/_world/health?kind=launcher&wait_online=" + std::to_string(kBoris)).json();
    ASSERT_TRUE(std::any_of(online["online"].begin(), online["online"].end(), [](const json::Value& u) { return u == kBoris; }))
        << online.dump();
    std::string stall;
    if (c.hisSocketHeld) {
      auto held = world().Call("POST", "/_world/faults",
                               json::Value{{"kind", "stall"}, {"method", "GET"}, {"path", "/api/ws"}, {"user", kBoris}, {"delay_ms", 120000}}.dump());
      ASSERT_EQ(held.status, 200) << held.body;
      stall = std::to_string(held.json()["id"].get<int>());
    }
    auto act = [&](const std::string& method, const std::string& path, const json::Value& body) {
      return world().Call("POST", "/_world/act", json::Value{{"as", kAlina}, {"method", method}, {"path", path}, {"body", body}}.dump()).json();
    };
    auto started = act("POST", "/api/calls", {{"conversation_id", kTheirChat}});
    ASSERT_EQ(started.value("status", 0), 200) << started.dump();
    const std::string cid = started["body"]["call"]["id"].get<std::string>();
    auto cast = [&](const std::string& link) {
      return world().Call("POST", "/_world/broadcast", json::Value{{"user_id", kAlina}, {"call_id", cid}, {"link", link}}.dump()).status;
    };
    ASSERT_EQ(cast(c.hisSocketHeld ? "up" : "down"), 200);
    EXPECT_EQ(act("POST", "/api/calls/" + cid + "/media", {{"screen", true}}).value("status", 0), 200);

    bCall_ = b_->ChildWindow("call");
    ASSERT_TRUE(bCall_->ok());
    ASSERT_TRUE(bCall_->WaitFor(phaseIs("ringing"), "boris's window rings"));
    if (c.hisSocketHeld) {
      auto faults = world().Call("GET", "/_world/faults?wait=held&id=" + stall).json();
      ASSERT_TRUE(std::any_of(faults.begin(), faults.end(), [&](const json::Value& f) {
        return std::to_string(f["id"].get<int>()) == stall && f.value("held", 0) > 0;
      })) << "his call window's socket never reached the world: " << faults.dump();
    }
    // The call as the answer gives it shows her screen.
    bCall_->Click("[data-testid=call-accept]");
    ASSERT_TRUE(bCall_->WaitFor(phaseIs("live"), "boris is in the call"));
    ASSERT_TRUE(bCall_->WaitShown(tile(kAlina, "[data-screen=true] [data-testid=call-watch-cast]")));
    bCall_->Click("[data-testid=call-watch-cast]");
    ASSERT_TRUE(bCall_->WaitShown("[data-testid=call-cast-panel][data-phase=joining]"));
    auto broadcast = [&] { return world().Call("GET", "/_world/broadcast").json()[std::to_string(kAlina)]; };
    auto askedWhileDown = [&] {
      const auto now = broadcast();
      for (const auto& s : now["lost"])
        if (s.value("from", 0) == kBoris && s.value("t", "") == "stream_join") return true;
      return false;
    };
    if (c.hisSocketHeld) {
      ASSERT_EQ(world().Call("DELETE", "/_world/faults").status, 200);
    } else {
      // His request has either gone out, and was lost, or waits for her side.
      ASSERT_TRUE(kx::testing::Eventually([&] {
        return askedWhileDown() || bCall_->Eval("return document.querySelector('[data-testid=call-cast-panel]')?.dataset.asked;") == "false";
      })) << broadcast().dump();
      ASSERT_EQ(cast("up"), 200);
    }
    const std::string video = "document.querySelector('[data-testid=call-cast-video]')";
    ASSERT_TRUE(bCall_->WaitFor(video + "?.getVideoPlaybackQuality().totalVideoFrames > 0", "the broadcast's frames play"));
    ASSERT_TRUE(bCall_->WaitShown("[data-testid=call-cast-panel][data-phase=live]"));
    EXPECT_EQ(broadcast()["viewers"][std::to_string(kBoris)].value("state", ""), "connected") << broadcast().dump();
    EXPECT_FALSE(askedWhileDown()) << broadcast().dump();
    bCall_->Screenshot(c.hisSocketHeld ? "watching-after-his-link" : "watching-after-her-link");

    bCall_->Click("[data-testid=call-hangup]");
    ASSERT_TRUE(bCall_->WaitClosed());
    bCall_.reset();
    ASSERT_EQ(world().Call("DELETE", "/_world/broadcast").status, 200);
  }
}

}  // namespace
}  // namespace kx::e2e

namespace kx::e2e {
namespace {

class Viewer : public PageTest {};

// A picture in the messenger opens in the media viewer window, which zooms
// it and comes back for the next picture with the same process.
TEST_F(Viewer, APictureFromTheMessengerOpensInTheViewerAndZooms) {
  StartWorld();
  auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(app.ok());
  app.WaitFirstPaint();
  app.Click("[data-testid=nav-messenger]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conv-1]"));
  app.Click("[data-testid=messenger-conv-1]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conversation] [data-testid=messenger-message]"));
  auto pic = world().Call("POST", "/_world/act",
                          json::Value{{"as", kBoris},
                                      {"method", "POST"},
                                      {"path", "/api/msg/conversations/1/messages"},
                                      {"body", {{"client_message_id", "boris-pic"}, {"kind", 2}, {"body", "Смотри"},
                                                {"payload", {{"attachment_ids", {500}}}}}}}
                              .dump());
  ASSERT_EQ(pic.status, 200) << pic.body;
  ASSERT_TRUE(app.WaitFor("(() => { const img = [...document.querySelectorAll('[data-testid=messenger-image]')].pop();"
                          " return img && img.complete && img.naturalWidth === 64; })()",
                          "the picture in the conversation"));
  app.Eval("[...document.querySelectorAll('[data-testid=messenger-open-media]')].pop().click(); return true;");

  auto viewer = app.ChildWindow("viewer");
  ASSERT_TRUE(viewer->ok());
  ASSERT_TRUE(viewer->WaitFor("(() => { const img = document.querySelector('[data-testid=viewer-image]');"
                              " return img && img.complete && img.naturalWidth === 64; })()",
                              "the picture in the viewer"));
  EXPECT_EQ(viewer->Text("[data-testid=viewer-name]"), "screenshot-1.png");
  viewer->Click("[data-testid=viewer-zoom-in]");
  viewer->Click("[data-testid=viewer-zoom-in]");
  ASSERT_TRUE(viewer->WaitShown("[data-testid=viewer][data-zoom=\"1.56\"]"));
  viewer->Screenshot("viewer-zoomed");
  // Gone before the main window's last picture, which it would cover.
  viewer->QA("POST", "/quit");
  EXPECT_TRUE(viewer->WaitClosed());
}

}  // namespace
}  // namespace kx::e2e
