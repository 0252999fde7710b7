// The wallet, the ad marketplace and support against the development
// world: a top-up followed to its end, an ad slot booked for the player's
// server, a message to support with a file picked in the file dialog, and
// the secure runtime's state on Linux.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/json.h"
#include "frontend_e2e/support/page.h"
#include "frontend_e2e/world_act.h"

namespace kx::e2e {
namespace {

// Drives the commerce area of the launcher through its page and then asks the development world's
// API for the same facts, so a test fails when page and world disagree. Each test here opens its
// own launcher. Checks that later steps rest on are ASSERTs, while the rest are EXPECTs and let
// the walk go on to its screenshots.
class Commerce : public AreaTabTest {
 protected:
  Commerce() : AreaTabTest("commerce") {}
};

TEST_F(Commerce, ATopUpOpensItsPaymentAndIsFollowedUntilTheMoneyIsCredited) {
  auto& app = Open("wallet");
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE(app.WaitText("[data-testid=wallet-balance]", "1\u00a0250"));
  // Three payments are the starting count: the refused sums below must leave it at 3, and the
  // accepted one makes it 4.
  EXPECT_EQ(app.Count("[data-testid=wallet-payment]"), 3);
  app.Screenshot("wallet");

  app.Click("[data-testid=wallet-topup]");
  ASSERT_TRUE(app.WaitShown("[data-testid=wallet-method-sbp]"));
  // The usual sum is in the field itself, not only shown in it.
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=wallet-amount] input').value;"), "500");
  app.Click("[data-testid=wallet-method-sbp] input");
  // Below the method's least sum, and a sum with three decimals: refused at the field.
  for (const char* bad : {"5", "10,555"}) {
    // Empties the field before the next sum is typed. The setter comes from
    // HTMLInputElement.prototype, which passes by any value property that a page script put on the
    // element itself. Setting value from script fires no event, so the input event is sent by
    // hand, bubbling to reach listeners on parent elements too.
    app.Eval("const i = document.querySelector('[data-testid=wallet-amount] input');"
             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '');"
             "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    app.Type("[data-testid=wallet-amount] input", bad);
    app.Click("[data-testid=wallet-topup-submit]");
    EXPECT_TRUE(app.WaitShown("[data-testid=wallet-amount-error]")) << bad;
  }
  EXPECT_EQ(Act("GET", "/api/payments/history")["payments"].size(), 3u) << "a refused sum sent nothing";
  app.Screenshot("refused-sum");

  app.Eval("const i = document.querySelector('[data-testid=wallet-amount] input');"
           "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '');"
           "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
  // Typed as a player may write it, with a space between thousands and a decimal comma; the world
  // must record it as 1500.50.
  app.Type("[data-testid=wallet-amount] input", "1 500,50");
  app.Click("[data-testid=wallet-topup-submit]");
  // Waits for a payment in whatever state first, so the opened payment gets its screenshot; the
  // next wait is for the succeeded state.
  ASSERT_TRUE(app.WaitShown("[data-testid=wallet-payment-state]"));
  app.Screenshot("payment-opened");
  EXPECT_TRUE(app.WaitShown("[data-testid=wallet-payment-state][data-status=succeeded]"));
  const auto history = Act("GET", "/api/payments/history");
  ASSERT_EQ(history["payments"].size(), 4u);
  // The new payment is expected first in the history, ahead of the three older ones.
  EXPECT_EQ(history["payments"][0]["provider"], "sbp");
  EXPECT_EQ(history["payments"][0]["amount"], "1500.50");
  // 1250 at the start plus 1500.50 gives 2750.50.
  EXPECT_EQ(history["balances"]["RUB"], "2750.50");
  app.Screenshot("payment-done");
  app.Click("[data-testid=wallet-topup-close]");
  EXPECT_TRUE(app.WaitText("[data-testid=wallet-balance]", "2\u00a0750,50"));
  // The row is matched by the world's public_id as well, since an older payment with the same
  // status would satisfy the status alone.
  EXPECT_TRUE(app.WaitShown("[data-testid=wallet-payment][data-status=succeeded][data-id=\"" +
                            history["payments"][0]["public_id"].get<std::string>() + "\"]"));
}

// The wallet refused by the world: the page says so in words, and the
// request with the world's answer waits in the folded details.
TEST_F(Commerce, ARefusedWalletSaysWhatHappenedWithTheRequestInItsDetails) {
  StartWorld();
  // The fault is set before the launcher starts, so the wallet's first request already meets it.
  auto fault = world().Call("POST", "/_world/faults",
                            json::Value{{"method", "GET"}, {"path", "/api/payments/"}, {"kind", "status"}, {"status", 503}}.dump());
  ASSERT_EQ(fault.status, 200) << fault.body;
  auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(app.ok());
  app.WaitFirstPaint();
  app.Click("[data-testid=nav-commerce]");
  ASSERT_TRUE(app.WaitShown("[data-testid=commerce-page] .kx-state--error .kx-error__words"));
  EXPECT_EQ(app.Text("[data-testid=commerce-page] .kx-state--error .kx-error__words"), "Сервер сейчас недоступен (код 503)");
  const std::string details = app.Text("[data-testid=commerce-page] .kx-state--error .kx-error__details code");
  EXPECT_NE(details.find("/api/payments/"), std::string::npos) << details;
  EXPECT_NE(details.find("http 503"), std::string::npos) << details;
  // innerText leaves out text that is not rendered, so this reads what the player sees while the
  // details are folded. It has to run before the toggle is clicked: the opened details contain
  // "http 503".
  const std::string shown = app.Eval("return document.querySelector('[data-testid=commerce-page]').innerText;").get<std::string>();
  EXPECT_EQ(shown.find("http"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("devworld fault"), std::string::npos) << shown;
  app.Screenshot("refused");
  app.Click("[data-testid=commerce-page] .kx-error__toggle");
  ASSERT_TRUE(app.WaitFor("!document.querySelector('[data-testid=commerce-page] .kx-error__details code').hidden", "the details open"));
  app.Screenshot("refused-details");
}

TEST_F(Commerce, AnAdSlotIsBookedForTheDayOfTheCalendarThePlayerPicks) {
  auto& app = Open("ads");
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitShown("[data-testid=ads-placement-servers_top]"));
  app.Click("[data-testid=ads-placement-servers_top]");
  ASSERT_TRUE(app.WaitShown("[data-testid=ads-day]"));
  EXPECT_EQ(app.Count("[data-testid=ads-day]"), 14);
  app.Screenshot("calendar");
  // Takes the third day offered and reads its date from the page, so the test holds no fixed date.
  const std::string day = app.Eval("return document.querySelectorAll('[data-testid=ads-day]')[2].dataset.day;").get<std::string>();
  app.Click("[data-testid=ads-day][data-day=\"" + day + "\"]");
  ASSERT_TRUE(app.WaitShown("[data-testid=ads-day-panel]"));
  // The ?. gives undefined while the panel has no server field yet, so the condition is just false
  // until the field appears.
  EXPECT_TRUE(app.WaitFor("document.querySelector('[data-testid=ads-server]')?.value === '1'", "alina's own server is offered"));
  EXPECT_TRUE(app.WaitText("[data-testid=ads-price]", "500"));
  app.Screenshot("day");
  app.Click("[data-testid=ads-book]");
  EXPECT_TRUE(app.WaitShown("[data-testid=ads-my-row][data-day=\"" + day + "\"]"));
  EXPECT_TRUE(app.WaitShown("[data-testid=ads-day][data-day=\"" + day + "\"][data-state=busy]"));
  // The list is searched by day, with no order assumed; found makes the test fail when no booking
  // has that day, where the loop alone would pass.
  const auto my = Act("GET", "/api/ads/my")["bookings"];
  bool found = false;
  for (const auto& b : my)
    if (b["day"] == day) {
      found = true;
      EXPECT_EQ(b["placement"], "servers_top");
      EXPECT_EQ(b["server_id"], 1);
    }
  EXPECT_TRUE(found) << my.dump();
  app.Screenshot("booked");
}

TEST_F(Commerce, AMessageToSupportCarriesAFilePickedInTheDialog) {
  auto& app = Open("support");
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitText("[data-testid=support-messages]", "Пришлите, пожалуйста, лог запуска."));
  EXPECT_TRUE(app.WaitText("[data-testid=secure-runtime-state]", "Недоступен в Linux"));
  // Not running, it shows no monitoring data (nor the refusals of asking for it).
  EXPECT_EQ(app.Count("[data-testid=secure-runtime] details"), 0);
  EXPECT_EQ(app.Text("[data-testid=secure-runtime]").find("secure runtime"), std::string::npos) << app.Text("[data-testid=secure-runtime]");
  app.Screenshot("thread");

  // A screenshot of the crash: the dialog's first filter is pictures.
  const std::string shot = tmp() / "crash.png";
  const auto png = world().Call("GET", "/files/shot/crash.png");
  ASSERT_EQ(png.status, 200);
  // The temporary stream is closed at the end of this statement, so the whole picture is on disk
  // before the dialog picks it.
  std::ofstream(shot, std::ios::binary) << png.body;
  app.Click("[data-testid=support-attach]");
  AnswerFileDialog("Прикрепить файлы", shot);
  ASSERT_TRUE(app.WaitText("[data-testid=support-picked]", "crash.png"));
  app.Type("[data-testid=support-text]", "Вот что показывает игра");
  app.Screenshot("attached");
  app.Click("[data-testid=support-send]");
  // The picture is shown from the attachment's own bytes.
  EXPECT_TRUE(app.WaitShown("[data-testid=support-message][data-sender=user] img[data-testid=support-attachment][alt=\"crash.png\"]"));
  // Count is read once, so it comes after the wait for the sent message.
  EXPECT_EQ(app.Count("[data-testid=support-picked]"), 0);

  const auto msgs = Act("GET", "/api/support/messages")["messages"];
  // Two earlier messages and the new one, which is expected last; the size is asserted before
  // msgs[2] is read.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2]["body"], "Вот что показывает игра");
  ASSERT_EQ(msgs[2]["attachments"].size(), 1u);
  const auto att = msgs[2]["attachments"][0];
  EXPECT_EQ(att["file_name"], "crash.png");
  // Compared with the bytes written to disk above, so a picture cut short on its way would show
  // here.
  EXPECT_EQ(att["size"], static_cast<int>(png.body.size()));
  app.Screenshot("sent");
}

}  // namespace
}  // namespace kx::e2e
