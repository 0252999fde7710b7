// A screen broadcast sent as H.264, the way a launcher's own broadcast is
// sent, watched in the call window's viewer: the web view's GStreamer has
// to decode it (the decoder the package depends on), and the picture is
// counted frame by frame as the video element shows it. The world calls
// boris in alina's name and its WebRTC peer sends her broadcast.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "frontend_e2e/support/page.h"

// Its own namespace: the page tests are compiled as one unit.
namespace kx::e2e::broadcast_h264 {
namespace {

constexpr int kAlina = 1;
constexpr int kBoris = 2;
constexpr int kTheirChat = 1;

class BroadcastH264 : public PageTest {
 protected:
  void TearDown() override {
    // The call window covers the main window, whose picture the teardown
    // takes: it goes first.
    if (call_ && call_->ok()) {
      if (!HasFatalFailure()) call_->CheckConsole();
      call_->QA("POST", "/quit");
      call_->WaitClosed();
    }
    call_.reset();
    PageTest::TearDown();
  }

  json::Value ActAsAlina(const std::string& method, const std::string& path, const json::Value& body) {
    return world()
        .Call("POST", "/_world/act",
              json::Value{{"as", kAlina}, {"method", method}, {"path", path}, {"body", body}}.dump())
        .json();
  }

  std::unique_ptr<Launcher> call_;
};

TEST_F(BroadcastH264, AnH264BroadcastPlaysInTheCallViewerFrameByFrame) {
  auto& w = StartWorld({"--public"});
  ASSERT_TRUE(w.ok());
  auto& boris = Launch({.env = {"KESTROVA_QA_MOCK_MEDIA=1"}, .signInAs = "boris@devworld.test", .password = "devworld-2"});
  ASSERT_TRUE(boris.ok());
  ASSERT_TRUE(boris.WaitFirstPaint());

  auto started = ActAsAlina("POST", "/api/calls", {{"conversation_id", kTheirChat}});
  ASSERT_EQ(started.value("status", 0), 200) << started.dump();
  const std::string cid = started["body"]["call"]["id"].get<std::string>();
  call_ = boris.ChildWindow("call");
  ASSERT_TRUE(call_->ok());
  ASSERT_TRUE(call_->WaitFor("document.querySelector('[data-testid=call-window]')?.dataset.phase === 'ringing'",
                             "boris's window rings"));
  call_->Click("[data-testid=call-accept]");
  ASSERT_TRUE(call_->WaitFor("document.querySelector('[data-testid=call-window]')?.dataset.phase === 'live'",
                             "boris is in the call"));
  auto cast = w.Call("POST", "/_world/broadcast",
                     json::Value{{"user_id", kAlina}, {"call_id", cid}, {"codec", "h264"}}.dump());
  ASSERT_EQ(cast.status, 200) << cast.body;
  EXPECT_EQ(ActAsAlina("POST", "/api/calls/" + cid + "/media", {{"screen", true}}).value("status", 0), 200);
  const std::string alinaTile = "[data-testid=call-participant][data-user=\"" + std::to_string(kAlina) + "\"]";
  ASSERT_TRUE(call_->WaitShown(alinaTile + "[data-screen=true] [data-testid=call-watch-cast]"));

  call_->Click("[data-testid=call-watch-cast]");
  ASSERT_TRUE(call_->WaitShown("[data-testid=call-cast-panel]"));
  const std::string video = "document.querySelector('[data-testid=call-cast-video]')";
  const std::string shownFrames = video + "?.getVideoPlaybackQuality().totalVideoFrames";
  ASSERT_TRUE(call_->WaitFor(shownFrames + " > 0", "the broadcast's first frame shown"));
  ASSERT_TRUE(call_->WaitShown("[data-testid=call-cast-panel][data-phase=live]"));
  // The player was given H.264 in MP4, and decodes it.
  const std::string codec = call_->Text("[data-testid=call-cast-stats]");
  EXPECT_NE(codec.find("avc1"), std::string::npos) << codec;
  EXPECT_EQ(call_->Eval("const v = " + video + "; return [v.videoWidth, v.videoHeight];"),
            json::Value::array({320, 180}));
  // The picture keeps coming: sixty frames more are shown (two seconds of
  // the broadcast), and what they show is the sender's picture, decoded:
  // its bright bar, drawn at another place a moment later.
  const std::string barAt =
      "const v = " + video + "; const c = document.createElement('canvas'); c.width = 320; c.height = 180;"
      " const g = c.getContext('2d'); g.drawImage(v, 0, 0, 320, 180);"
      " const row = g.getImageData(0, 90, 320, 1).data; const xs = [];"
      " for (let x = 0; x < 320; x++) { const [r, gr, b] = row.slice(x * 4, x * 4 + 3);"
      "   if (Math.abs(r - 63) < 40 && Math.abs(gr - 178) < 40 && Math.abs(b - 127) < 40) xs.push(x); }"
      " return xs.length ? [xs[0], xs[xs.length - 1]] : null;";
  // The first frames a decoder gives may come before the stream's first
  // whole picture (grey): the bar is waited for, not read once.
  const std::string bar = "(() => { " + barAt + " })()";
  ASSERT_TRUE(call_->WaitFor(bar + " !== null", "the sender's bar in the picture")) << call_->Eval(barAt).dump();
  const json::Value barBefore = call_->Eval(barAt);
  ASSERT_TRUE(barBefore.is_array()) << "no bar in the picture: " << barBefore.dump();
  const int first = call_->Eval("return " + shownFrames + ";").get<int>();
  ASSERT_TRUE(call_->WaitFor(shownFrames + " >= " + std::to_string(first + 60), "sixty frames more"));
  ASSERT_TRUE(call_->WaitFor("(b => b !== null && JSON.stringify(b) !== " + json::Marshal(barBefore.dump()) + ")(" + bar + ")",
                             "the bar drawn at another place"))
      << "the picture stands still: " << call_->Eval(barAt).dump();
  // The bridge's own count: frames received from the peer and shown.
  const std::string stats = "document.querySelector('[data-testid=call-cast-stats]')?.dataset";
  ASSERT_TRUE(call_->WaitFor("Number(" + stats + ".received) >= " + std::to_string(first + 60) + " && Number(" + stats +
                                 ".shown) >= " + std::to_string(first + 60),
                             "the statistics count the frames"));
  // The world's peer sent it as H.264 to boris, whose link is up.
  auto sent = w.Call("GET", "/_world/broadcast").json()[std::to_string(kAlina)];
  EXPECT_EQ(sent.value("codec", ""), "h264") << sent.dump();
  EXPECT_EQ(sent["viewers"][std::to_string(kBoris)].value("state", ""), "connected") << sent.dump();
  call_->Screenshot("boris-watches-an-h264-broadcast");

  call_->Click("[data-testid=call-cast-leave]");
  ASSERT_TRUE(call_->WaitGone("[data-testid=call-cast-panel]"));
  call_->Click("[data-testid=call-hangup]");
  EXPECT_TRUE(call_->WaitClosed());
}

}  // namespace
}  // namespace kx::e2e::broadcast_h264
