// The messenger's pages against the development world: alina (user 1) in
// the launcher, the other side played through the world's control route.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "frontend_e2e/support/page.h"
#include "support/eventually.h"

namespace kx::e2e {
namespace {

// alina's direct conversation with boris (user 2), 3,000 seeded messages.
constexpr int kBorisChat = 1;
// Messages the page takes in at a time when it reads further back (asked
// of the world, which answers 200 at most, in two parts).
constexpr int kOlderPage = 400;

class Messenger : public PageTest {
 protected:
  Launcher& Open(int conversation) {
    StartWorld();
    auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
    if (!app.ok()) return app;
    OpenIn(app, conversation);
    return app;
  }

  static std::string ConversationSel(int conversation) {
    return "[data-testid=messenger-conversation][data-conversation=\"" + std::to_string(conversation) + "\"]";
  }

  static void OpenIn(Launcher& app, int conversation) {
    app.WaitFirstPaint();
    app.Click("[data-testid=nav-messenger]");
    EXPECT_TRUE(app.WaitShown("[data-testid=messenger-conversations]"));
    const std::string conv = "[data-testid=messenger-conv-" + std::to_string(conversation) + "]";
    EXPECT_TRUE(app.WaitShown(conv));
    app.Click(conv);
    EXPECT_TRUE(app.WaitShown(ConversationSel(conversation) + " [data-testid=messenger-message]"));
  }

  // The message of the list whose text holds part, as a JS expression.
  static std::string MessageWith(const std::string& part, const char* who = "") {
    return std::string("[...document.querySelectorAll('[data-testid=messenger-message]") + who + "')].filter(m => m.textContent.includes(" +
           json::Value(part).dump() + ")).pop()";
  }

  // A message of ours, delivered: its id.
  static int DeliveredID(Launcher& app, const std::string& part) {
    const std::string m = MessageWith(part, "[data-mine=true]");
    if (!app.WaitFor("!!" + m, "our message «" + part + "»")) return 0;
    return app.Eval("return Number(" + m + ".dataset.id);").get<int>();
  }

  // boris writes into a conversation, as his own client would.
  void BorisSays(int conversation, const std::string& body) {
    auto r = world().Call("POST", "/_world/act",
                          json::Value{{"as", 2},
                                      {"method", "POST"},
                                      {"path", "/api/msg/conversations/" + std::to_string(conversation) + "/messages"},
                                      {"body", {{"client_message_id", "boris-" + std::to_string(++said_)}, {"kind", 1}, {"body", body}}}}
                              .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  int said_ = 0;

  // Whether alina has a socket open at the world (the messenger's, or the
  // game sessions' signalling beside it); waitFor: answered once she has
  // (or after the world's minute).
  bool Online(bool waitFor = false) {
    auto health = world().Call("GET", waitFor ? "/_world/health?kind=launcher&wait_online=1" : "/_world/health").json();
    return std::any_of(health["online"].begin(), health["online"].end(), [](const json::Value& u) { return u == 1; });
  }
  // What is sent from now on reaches her live, as a rule: the card comes
  // either way, this keeps the live path the one these tests take.
  void WaitLive() { ASSERT_TRUE(Online(true)) << "alina's socket never opened"; }

  void Say(Launcher& app, const std::string& text) {
    app.Type("[data-testid=messenger-input]", text);
    app.Press("[data-testid=messenger-input]", "Enter");
  }

  // The pointer comes over a message: its actions show.
  static void Hover(Launcher& app, const std::string& message) {
    app.Eval("kx.find(" + json::Value(message).dump() +
             ").dispatchEvent(new PointerEvent('pointerover', { bubbles: true, pointerType: 'mouse' })); return true;");
    EXPECT_TRUE(app.WaitFor("!!document.querySelector(" + json::Value(message + " [data-testid=messenger-reply]").dump() + ")",
                            "the message's actions"));
  }

  // The texts of the messages the list holds now, oldest first.
  static std::string LastTexts(Launcher& app, int n) {
    return app
        .Eval("const t = [...document.querySelectorAll('[data-testid=messenger-message] [data-testid=messenger-text]')]"
              ".map(e => e.textContent); return t.slice(-" + std::to_string(n) + ");")
        .dump();
  }
};

TEST_F(Messenger, AMessageGoesOutIsDeliveredAndTheAnswerArrivesLive) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.Text("[data-testid=messenger-title]"), "boris");
  app.Screenshot("open");

  Say(app, "Привет, Борис! Заходи на сервер");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-message][data-mine=true]')]"
                          ".some(m => m.textContent.includes('Заходи на сервер') && m.querySelector('[data-testid=messenger-state][data-state=sent]'))",
                          "our message delivered"));
  EXPECT_EQ(app.Count("[data-testid=messenger-pending]"), 0);
  auto sent = world().Call("GET", "/_world/requests").json();
  EXPECT_NE(sent.dump().find("/api/msg/conversations/1/messages"), std::string::npos);
  app.Screenshot("delivered");

  BorisSays(kBorisChat, "Уже иду, жди у спавна");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-message][data-mine=false]')]"
                          ".some(m => m.textContent.includes('жди у спавна'))",
                          "boris's answer"));
  EXPECT_EQ(LastTexts(app, 2), R"(["Привет, Борис! Заходи на сервер","Уже иду, жди у спавна"])");
  app.Screenshot("answer-live");

  // He answers with a picture and puts a reaction on our message.
  auto pic = world().Call("POST", "/_world/act",
                          json::Value{{"as", 2},
                                      {"method", "POST"},
                                      {"path", "/api/msg/conversations/1/messages"},
                                      {"body", {{"client_message_id", "boris-pic"}, {"kind", 2}, {"body", "Смотри, что построил"},
                                                {"payload", {{"attachment_ids", {500}}}}}}}
                              .dump());
  ASSERT_EQ(pic.status, 200) << pic.body;
  ASSERT_TRUE(app.WaitFor("(() => { const img = [...document.querySelectorAll('[data-testid=messenger-message][data-mine=false] img[data-testid=messenger-image]')].pop();"
                          " return img && img.complete && img.naturalWidth === 64 && img.getAttribute('src').startsWith('/msgmedia/500'); })()",
                          "the picture from the media route"));
  const int ours = app.Eval("return Number([...document.querySelectorAll('[data-testid=messenger-message][data-mine=true]')]"
                            ".filter(m => m.textContent.includes('Заходи на сервер')).pop().dataset.id);")
                       .get<int>();
  auto liked = world().Call("POST", "/_world/act",
                            json::Value{{"as", 2}, {"method", "POST"}, {"path", "/api/msg/messages/" + std::to_string(ours) + "/reactions"},
                                        {"body", {{"emoji", "🔥"}, {"on", true}}}}
                                .dump());
  ASSERT_EQ(liked.status, 200) << liked.body;
  ASSERT_TRUE(app.WaitFor("(() => { const r = document.querySelector('[data-testid=messenger-message][data-id=\"" + std::to_string(ours) +
                          "\"] [data-testid=messenger-reaction]'); return r && r.textContent.includes('🔥') && r.getAttribute('aria-pressed') === 'false'; })()",
                          "boris's reaction"));
  app.Screenshot("picture-and-reaction");

  // A message into another conversation counts there as unread.
  auto before = app.Eval("return Number(document.querySelector('[data-testid=messenger-conv-3]').dataset.unread);");
  BorisSays(3, "Шахтёры, сбор в шахте");
  ASSERT_TRUE(app.WaitFor("Number(document.querySelector('[data-testid=messenger-conv-3]').dataset.unread) === " +
                              std::to_string(before.get<int>() + 1),
                          "unread in the group"));
  EXPECT_NE(app.Text("[data-testid=messenger-conv-3]").find("Шахтёры, сбор в шахте"), std::string::npos);
  app.Screenshot("unread-elsewhere");
}

TEST_F(Messenger, WrittenOfflineThreeMessagesWaitAsQueuedAndGoOutInOrder) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  auto f = world().Call("POST", "/_world/faults",
                        json::Value{{"method", "POST"}, {"path", "/api/msg/conversations/"}, {"kind", "drop"}, {"user", 1}, {"times", 0}}
                            .dump());
  ASSERT_EQ(f.status, 200) << f.body;

  for (const char* text : {"первое", "второе", "третье"}) Say(app, text);
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=messenger-pending][data-state=queued]').length === 3", "three queued"));
  auto order = app.Eval("return [...document.querySelectorAll('[data-testid=messenger-pending]')].map(e => e.textContent.match(/первое|второе|третье/)[0]);");
  EXPECT_EQ(order.dump(), R"(["первое","второе","третье"])");
  app.Screenshot("queued");

  ASSERT_EQ(world().Call("DELETE", "/_world/faults").status, 200);
  // The page's read of the newest messages after the reconnect is
  // answered as of before the flush, but only after the flush has sent
  // all three: what it brings must not take the place of what the
  // flush's frames added meanwhile.
  ASSERT_EQ(world().Call("POST", "/_world/faults",
                         json::Value{{"method", "GET"}, {"path", "/api/msg/conversations/1/messages"}, {"kind", "late"},
                                     {"delay_ms", 1500}, {"user", 1}, {"times", 1}}
                             .dump())
                .status,
            200);
  // The realtime socket coming back flushes the outbox.
  ASSERT_EQ(world().Call("POST", "/_world/faults", json::Value{{"kind", "ws_drop"}, {"user", 1}}.dump()).status, 200);
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=messenger-pending]').length === 0", "outbox empty"));
  ASSERT_TRUE(app.WaitFor("['первое', 'второе', 'третье'].every(w => [...document.querySelectorAll("
                          "'[data-testid=messenger-message][data-mine=true] [data-testid=messenger-text]')].some(e => e.textContent === w))",
                          "all three delivered"));
  EXPECT_EQ(LastTexts(app, 3), R"(["первое","второе","третье"])");
  // The server got them in the order they were written.
  auto msgs = world().Call("POST", "/_world/act",
                           json::Value{{"as", 2}, {"method", "GET"}, {"path", "/api/msg/conversations/1/messages"}}.dump());
  ASSERT_EQ(msgs.status, 200) << msgs.body;
  std::vector<std::string> last;
  const auto reply = msgs.json();
  for (const auto& m : reply["body"]["messages"]) last.push_back(m["body"].get<std::string>());
  ASSERT_GE(last.size(), 3u) << msgs.body.substr(0, 400);
  EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()), (std::vector<std::string>{"первое", "второе", "третье"}));
  app.Screenshot("delivered-in-order");
}

TEST_F(Messenger, ScrollingUpReadsTheWholeSeededHistory) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  app.Screenshot("newest");
  // Each scroll to the top asks for the page before the oldest one held,
  // until the conversation's first message is there. A scroll event that
  // reaches the list before it has kept its place after an insert may ask
  // for one page more, but the history never comes whole.
  const std::string oldestJS = "Number(document.querySelector('[data-testid=messenger-messages]').dataset.oldest)";
  int rounds = 0;
  for (; rounds < 100; ++rounds) {
    const int oldest = app.Eval("return " + oldestJS + ";").get<int>();
    if (oldest == 1) break;
    app.Eval("const el = document.querySelector('[data-testid=messenger-messages]'); el.scrollTop = 0;"
             "el.dispatchEvent(new Event('scroll')); return true;");
    ASSERT_TRUE(app.WaitFor(oldestJS + " < " + std::to_string(oldest), "the page before seq " + std::to_string(oldest)));
    const int now = app.Eval("return " + oldestJS + ";").get<int>();
    EXPECT_LE(oldest - now, 2 * kOlderPage) << "one scroll read from seq " << oldest << " down to " << now;
    if (rounds == 3) app.Screenshot("older-page");
  }
  EXPECT_GE(rounds, 3000 / (2 * kOlderPage));
  ASSERT_TRUE(app.WaitText("[data-testid=messenger-messages]", "Начало переписки"));
  // Only what is in view is in the document.
  EXPECT_LT(app.Count("[data-testid=messenger-message]"), 200);
  // The rows follow one another, and neither they nor their bubbles are
  // boxes the web view paints apart on each scrolled frame (positioned,
  // transformed, contained, clipping or translucent ones).
  auto rows = app.Eval(R"(
    const rows = [...document.querySelectorAll('[data-testid=messenger-messages] .msgr-row')];
    const gaps = rows.slice(1).filter((r, i) => Math.abs(r.getBoundingClientRect().top - rows[i].getBoundingClientRect().bottom) > 0.5).length;
    const boxes = rows.flatMap((r) => [r, ...r.querySelectorAll('.msgr-msg, .msgr-msg__col, .msgr-bubble, .msgr-bubble__body, .msgr-text, .msgr-media')]);
    const layers = boxes.filter((e) => { const s = getComputedStyle(e);
      return s.position !== 'static' || s.transform !== 'none' || s.contain !== 'none' || s.overflow !== 'visible' || s.opacity !== '1'; })
      .map((e) => e.className);
    return { rows: rows.length, gaps, layers };)");
  EXPECT_GT(rows["rows"].get<int>(), 10) << rows.dump();
  EXPECT_EQ(rows["gaps"].get<int>(), 0) << rows.dump();
  EXPECT_EQ(rows["layers"].dump(), "[]");
  app.Screenshot("history-start");
}

TEST_F(Messenger, MarkupScriptsAndScriptLinksInAMessageShowAsText) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  const std::string hostile =
      "<b>жирный</b> <img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script> "
      "<a href=\"javascript:window.__pwned=3\">жми</a> javascript:window.__pwned=4 https://example.com/ok";
  BorisSays(kBorisChat, hostile);
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-text]')].some(e => e.textContent.includes('жирный'))"));
  auto seen = app.Eval(
      "const e = [...document.querySelectorAll('[data-testid=messenger-text]')].filter(e => e.textContent.includes('жирный')).pop();"
      "return {text: e.textContent, tags: e.querySelectorAll('b, img, script').length,"
      " links: [...e.querySelectorAll('a')].map(a => a.getAttribute('href')), pwned: window.__pwned || 0};");
  EXPECT_EQ(seen["text"].get<std::string>(), hostile);
  EXPECT_EQ(seen["tags"].get<int>(), 0);
  EXPECT_EQ(seen["links"].dump(), R"(["https://example.com/ok"])");
  EXPECT_EQ(seen["pwned"].get<int>(), 0);
  app.Screenshot("hostile-as-text");
}

TEST_F(Messenger, OurMessageIsRepliedToEditedAndDeleted) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  Say(app, "Встречаемся в восемь");
  const std::string mine = "[...document.querySelectorAll('[data-testid=messenger-message][data-mine=true]')].filter(m => m.textContent.includes('Встречаемся')).pop()";
  ASSERT_TRUE(app.WaitFor("!!" + mine, "our message"));
  const std::string id = std::to_string(app.Eval("return Number(" + mine + ".dataset.id);").get<int>());
  const std::string sel = "[data-testid=messenger-message][data-id=\"" + id + "\"]";

  Hover(app, sel);
  app.Click(sel + " [data-testid=messenger-reply]");
  ASSERT_TRUE(app.WaitText("[data-testid=messenger-composer-context]", "Встречаемся в восемь"));
  Say(app, "Или в девять?");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-message][data-mine=true]')].some(m => "
                          "m.textContent.includes('Или в девять?') && m.querySelector('.msgr-quote') && m.querySelector('.msgr-quote').textContent.includes('Встречаемся'))",
                          "the reply with its quote"));

  Hover(app, sel);
  app.Click(sel + " [data-testid=messenger-edit]");
  ASSERT_TRUE(app.WaitText("[data-testid=messenger-composer-context]", "Редактирование"));
  app.Type("[data-testid=messenger-input]", "Встречаемся в девять");
  app.Press("[data-testid=messenger-input]", "Enter");
  ASSERT_TRUE(app.WaitText(sel, "Встречаемся в девять"));
  ASSERT_TRUE(app.WaitText(sel, "изменено"));
  app.Screenshot("edited");

  Hover(app, sel);
  app.Click(sel + " [data-testid=messenger-delete]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-remove-confirm]"));
  app.Screenshot("confirm-delete");
  app.Click("[data-testid=messenger-remove-confirm]");
  ASSERT_TRUE(app.WaitText(sel, "Сообщение удалено"));
  // The server holds the change too.
  auto msgs = world().Call("POST", "/_world/act",
                           json::Value{{"as", 2}, {"method", "GET"}, {"path", "/api/msg/conversations/1/messages"}}.dump());
  const auto reply = msgs.json();
  bool deleted = false;
  for (const auto& m : reply["body"]["messages"])
    if (std::to_string(m["id"].get<long long>()) == id) deleted = m.value("deleted", false);
  EXPECT_TRUE(deleted) << msgs.body.substr(0, 300);
  app.Screenshot("deleted");
}

TEST_F(Messenger, AMessageWhileTheWindowIsAwayShowsTheNotificationCard) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  // The title bar's close keeps the launcher in the tray, its window hidden.
  app.Click("[data-testid=titlebar-close]");
  ASSERT_TRUE(app.WaitFor("document.visibilityState !== 'visible' || !document.hasFocus()", "the window away"));
  ASSERT_NO_FATAL_FAILURE(WaitLive());
  BorisSays(kBorisChat, "Ты где? Мы уже в шахте");
  EXPECT_TRUE(app.log().WaitFor("overlay: запущен")) << app.log().All().substr(0, 2000);
}

// The message comes while the window is away and its socket is down: it
// reaches the page through what is read after the socket is back, and it
// still brings the card.
TEST_F(Messenger, AMessageThatCameWhileTheSocketWasDownBringsTheCardOnceItIsBack) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  ASSERT_NO_FATAL_FAILURE(WaitLive());
  app.Click("[data-testid=titlebar-close]");
  ASSERT_TRUE(app.WaitFor("document.visibilityState !== 'visible' || !document.hasFocus()", "the window away"));
  // The world refuses her sockets from now on (the messenger's and the
  // game sessions' signalling) and drops those she has.
  auto refuse = world().Call("POST", "/_world/faults",
                             json::Value{{"kind", "status"}, {"status", 503}, {"method", "GET"}, {"path", "/api/ws"}, {"user", 1}}.dump());
  ASSERT_EQ(refuse.status, 200) << refuse.body;
  auto drop = world().Call("POST", "/_world/faults", json::Value{{"kind", "ws_drop"}, {"user", 1}}.dump()).json();
  ASSERT_GE(drop.value("dropped", 0), 1) << drop.dump();
  ASSERT_TRUE(kx::testing::Eventually([&] { return !Online(); })) << "the world still holds her socket";
  BorisSays(kBorisChat, "Пока тебя не было");
  ASSERT_EQ(world().Call("DELETE", "/_world/faults").status, 200);
  EXPECT_TRUE(app.log().WaitFor("overlay: запущен")) << app.log().All().substr(0, 2000);
  // The chat list names it as the chat's last message too.
  EXPECT_TRUE(app.WaitText("[data-testid=messenger-conv-" + std::to_string(kBorisChat) + "]", "Пока тебя не было"));
  app.Screenshot("back-with-the-message-listed");
}

TEST_F(Messenger, ADroppedPictureUploadsAndGoesOutWithTheText) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  auto png = world().Call("GET", "/files/avatar/3.png");
  ASSERT_EQ(png.status, 200);
  app.Drop("[data-testid=messenger-conversation]", {{"<b>скрин</b>.png", png.body, "image/png"}});
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-draft][data-state=ready]"));
  EXPECT_NE(app.Text("[data-testid=messenger-draft]").find("<b>скрин</b>.png"), std::string::npos);
  app.Screenshot("draft-ready");
  Say(app, "Вот так выглядит база");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-message][data-mine=true]')].some(m => "
                          "m.textContent.includes('Вот так выглядит база') && m.querySelector('img[data-testid=messenger-image]') &&"
                          " m.querySelector('img[data-testid=messenger-image]').complete && m.querySelector('img[data-testid=messenger-image]').naturalWidth > 0)",
                          "the picture sent"));
  EXPECT_EQ(app.Count("[data-testid=messenger-draft]"), 0);
  app.Screenshot("picture-sent");
}

// The world holds the upload unanswered; the player cancels it: the
// launcher gives the request up, the world keeps nothing of it, the draft
// says it was cancelled, and the text goes out without it.
TEST_F(Messenger, AnUploadCancelledInFlightLeavesNothingOnTheServer) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  auto png = world().Call("GET", "/files/avatar/3.png");
  ASSERT_EQ(png.status, 200);
  auto stall = world().Call("POST", "/_world/faults",
                            json::Value{{"kind", "stall"}, {"method", "POST"}, {"path", "/api/msg/attachments"}, {"delay_ms", 120000}}
                                .dump());
  ASSERT_EQ(stall.status, 200) << stall.body;
  const std::string id = std::to_string(stall.json()["id"].get<int>());
  auto fault = [&](const std::string& wait) {
    for (const auto& f : world().Call("GET", "/_world/faults?wait=" + wait + "&id=" + id).json())
      if (std::to_string(f["id"].get<int>()) == id) return f;
    return json::Value();
  };

  app.Drop(ConversationSel(kBorisChat), {{"карта.png", png.body, "image/png"}});
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-draft][data-state=uploading]"));
  ASSERT_EQ(fault("held").value("held", 0), 1) << "the upload never reached the world";
  app.Screenshot("uploading");
  app.Click("[data-testid=messenger-draft][data-state=uploading] [data-testid=messenger-draft-remove]");

  auto left = fault("abandoned");
  EXPECT_EQ(left.value("abandoned", 0), 1) << left.dump();
  EXPECT_EQ(left.value("held", 0), 0) << left.dump();
  ASSERT_TRUE(app.WaitText("[data-testid=messenger-draft][data-state=cancelled]", "отменена"));
  app.Screenshot("cancelled");
  for (const auto& r : world().Call("GET", "/_world/requests?path=/api/msg/attachments").json())
    EXPECT_NE(r["status"].get<int>(), 200) << "the world stored the upload: " << r.dump();

  // The text goes out without the cancelled picture, which leaves the
  // composer with it.
  Say(app, "Карту пришлю позже");
  const int sent = DeliveredID(app, "Карту пришлю позже");
  ASSERT_GT(sent, 0);
  EXPECT_EQ(app.Count("[data-testid=messenger-message][data-id=\"" + std::to_string(sent) + "\"] [data-testid=messenger-image]"), 0);
  EXPECT_EQ(app.Count("[data-testid=messenger-draft]"), 0);
}

// A message pinned from its actions is kept pinned by the server, shows
// its mark and lists in the chat's pinned panel, from where it is brought
// into view and unpinned again.
TEST_F(Messenger, APinnedMessageIsKeptListedAndUnpinned) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  Say(app, "Сид мира: 424242");
  const std::string id = std::to_string(DeliveredID(app, "Сид мира"));
  ASSERT_NE(id, "0");
  const std::string sel = "[data-testid=messenger-message][data-id=\"" + id + "\"]";
  auto pinnedIDs = [&] {
    auto r = world().Call("POST", "/_world/act",
                          json::Value{{"as", 1}, {"method", "GET"}, {"path", "/api/msg/conversations/1/pinned"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const auto reply = r.json();
    std::vector<std::string> ids;
    for (const auto& m : reply["body"]["messages"]) ids.push_back(std::to_string(m["id"].get<long long>()));
    return ids;
  };
  ASSERT_TRUE(pinnedIDs().empty());

  Hover(app, sel);
  app.Click(sel + " [data-testid=messenger-pin]");
  ASSERT_TRUE(app.WaitShown(sel + " [data-testid=messenger-pinned-mark]"));
  EXPECT_EQ(pinnedIDs(), std::vector<std::string>{id});
  app.Click("[data-testid=messenger-pinned-show]");
  ASSERT_TRUE(app.WaitText("[data-testid=messenger-pinned-panel-item]", "Сид мира: 424242"));
  app.Screenshot("pinned");

  app.Click("[data-testid=messenger-pinned-panel-item] .msgr-searchpanel__hit");
  ASSERT_TRUE(app.WaitShown(sel + ".msgr-msg--found"));
  app.Click("[data-testid=messenger-pinned-panel] [data-testid=messenger-unpin]");
  ASSERT_TRUE(app.WaitText("[data-testid=messenger-pinned-panel]", "ничего не закреплено"));
  ASSERT_TRUE(app.WaitGone(sel + " [data-testid=messenger-pinned-mark]"));
  EXPECT_TRUE(pinnedIDs().empty());
  app.Screenshot("unpinned");
}

// The chat's files panel lists what the server keeps as its media, each
// attachment by name, and brings a picked message into view.
TEST_F(Messenger, TheMediaPanelListsTheChatsFilesAndBringsOneIntoView) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  auto r = world().Call("POST", "/_world/act",
                        json::Value{{"as", 1}, {"method", "GET"}, {"path", "/api/msg/conversations/1/media"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto reply = r.json();
  std::vector<std::string> names;
  int oldestSeq = 0;
  for (const auto& m : reply["body"]["messages"]) {
    if (!oldestSeq) oldestSeq = m["seq"].get<int>();
    for (const auto& a : m["attachments"]) names.push_back(a["file_name"].get<std::string>());
  }
  ASSERT_FALSE(names.empty()) << "the world seeds no attachments in this chat";

  app.Click("[data-testid=messenger-media-show]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-media-panel] [data-testid=messenger-media-file]"));
  // Newest first in the panel, each name with its size.
  auto shown = app.Eval("return [...document.querySelectorAll('[data-testid=messenger-media-file]')].map(e => e.textContent.split(' · ')[0]);");
  std::vector<std::string> got;
  for (const auto& n : shown) got.push_back(n.get<std::string>());
  std::vector<std::string> want(names.rbegin(), names.rend());
  EXPECT_EQ(got, want);
  app.Screenshot("media");

  const std::string item = "[data-testid=messenger-media-panel-item][data-seq=\"" + std::to_string(oldestSeq) + "\"]";
  app.Click(item + " .msgr-searchpanel__hit");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-message][data-seq=\"" + std::to_string(oldestSeq) + "\"].msgr-msg--found"));
}

TEST_F(Messenger, AConversationPoppedOutComesBackToTheMainWindow) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  app.Click("[data-testid=messenger-popout]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-popped]"));
  app.Screenshot("popped-out");
  app.Click("[data-testid=messenger-window-return]");
  ASSERT_TRUE(app.WaitGone("[data-testid=messenger-popped]"));
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conversation][data-conversation=\"1\"] [data-testid=messenger-message]"));
  app.Screenshot("returned");
}

// Two players, each in a launcher of their own against one world.
TEST_F(Messenger, TwoPlayersTalkLiveAndWhatOneWritesOfflineReachesTheOtherInOrder) {
  auto& alina = Open(kBorisChat);
  ASSERT_TRUE(alina.ok());
  auto& boris = LaunchPeer("boris", {.signInAs = "boris@devworld.test", .password = "devworld-2"});
  ASSERT_TRUE(boris.ok());
  OpenIn(boris, kBorisChat);
  EXPECT_EQ(boris.Text("[data-testid=messenger-title]"), "alina");

  Say(alina, "Борис, ты в игре?");
  const int asked = DeliveredID(alina, "Борис, ты в игре?");
  ASSERT_GT(asked, 0);
  ASSERT_TRUE(boris.WaitFor("!!" + MessageWith("Борис, ты в игре?", "[data-mine=false]"), "alina's message at boris, live"));
  boris.Screenshot("boris-sees-it-live");

  // He answers with a picture and the text, then puts a reaction on her message.
  auto png = world().Call("GET", "/files/avatar/2.png");
  ASSERT_EQ(png.status, 200);
  boris.Drop(ConversationSel(kBorisChat), {{"база.png", png.body, "image/png"}});
  ASSERT_TRUE(boris.WaitShown("[data-testid=messenger-draft][data-state=ready]"));
  Say(boris, "Да, смотри на базу");
  const std::string sel = "[data-testid=messenger-message][data-id=\"" + std::to_string(asked) + "\"]";
  Hover(boris, sel);
  boris.Click(sel + " [data-testid=messenger-react]");
  boris.Click(sel + " [aria-label=\"Реакция 🔥\"]");
  ASSERT_TRUE(boris.WaitFor("(() => { const r = document.querySelector('" + sel + " [data-testid=messenger-reaction]');"
                            " return r && r.textContent.includes('🔥') && r.getAttribute('aria-pressed') === 'true'; })()",
                            "boris's own reaction"));
  boris.Screenshot("boris-answers");

  ASSERT_TRUE(alina.WaitFor("(() => { const m = " + MessageWith("Да, смотри на базу", "[data-mine=false]") +
                            "; const img = m && m.querySelector('img[data-testid=messenger-image]');"
                            " return img && img.complete && img.naturalWidth > 0; })()",
                            "boris's picture at alina"));
  ASSERT_TRUE(alina.WaitFor("(() => { const r = document.querySelector('" + sel + " [data-testid=messenger-reaction]');"
                            " return r && r.textContent.includes('🔥') && r.getAttribute('aria-pressed') === 'false'; })()",
                            "boris's reaction at alina"));
  alina.Screenshot("alina-gets-picture-and-reaction");

  // The world refuses alina's sends; what she writes waits, then reaches
  // boris in the order she wrote it.
  ASSERT_EQ(world().Call("POST", "/_world/faults",
                         json::Value{{"method", "POST"}, {"path", "/api/msg/conversations/"}, {"kind", "drop"}, {"user", 1}, {"times", 0}}.dump())
                .status,
            200);
  for (const char* text : {"раз", "два", "три"}) Say(alina, text);
  ASSERT_TRUE(alina.WaitFor("document.querySelectorAll('[data-testid=messenger-pending][data-state=queued]').length === 3", "three queued"));
  alina.Screenshot("alina-three-queued");
  ASSERT_EQ(world().Call("DELETE", "/_world/faults").status, 200);
  ASSERT_EQ(world().Call("POST", "/_world/faults", json::Value{{"kind", "ws_drop"}, {"user", 1}}.dump()).status, 200);
  ASSERT_TRUE(boris.WaitFor("(() => { const t = [...document.querySelectorAll('[data-testid=messenger-message][data-mine=false] [data-testid=messenger-text]')]"
                            ".map(e => e.textContent); return t.slice(-3).join() === 'раз,два,три'; })()",
                            "the three at boris, in order"));
  ASSERT_TRUE(alina.WaitFor("document.querySelectorAll('[data-testid=messenger-pending]').length === 0", "alina's outbox empty"));
  EXPECT_EQ(LastTexts(alina, 3), R"(["раз","два","три"])");
  boris.Screenshot("boris-gets-the-three");
}

// Both in their chat: what boris types shows at alina as he types it, her
// reading his message turns his tick to read, and a pin by either shows at
// once at the other, all from the live frames (neither page reads the
// chat again meanwhile).
TEST_F(Messenger, TypingTheReadTickAndAPinReachTheOtherPlayerLive) {
  auto& alina = Open(kBorisChat);
  ASSERT_TRUE(alina.ok());
  auto& boris = LaunchPeer("boris", {.signInAs = "boris@devworld.test", .password = "devworld-2"});
  ASSERT_TRUE(boris.ok());
  OpenIn(boris, kBorisChat);
  ASSERT_NO_FATAL_FAILURE(WaitLive());
  const std::string typing = "document.querySelector('[data-testid=messenger-typing]')?.textContent";

  // boris sends Typing as he types: one start, not one per key.
  boris.Eval("window.__kxTyping = []; const T = window.go.messenger.Service.Typing;"
             "window.go.messenger.Service.Typing = (id, on) => (window.__kxTyping.push(on), T(id, on)); return true;");
  boris.Type("[data-testid=messenger-input]", "Сейчас скину координаты");
  ASSERT_TRUE(alina.WaitFor(typing + " === 'boris печатает…'", "boris typing, at alina"));
  alina.Screenshot("alina-sees-boris-typing");
  EXPECT_EQ(boris.Eval("return window.__kxTyping;"), json::Value::array({true}));

  // Sent: his typing ends at her side, and her open chat reads it.
  boris.Press("[data-testid=messenger-input]", "Enter");
  const int sent = DeliveredID(boris, "Сейчас скину координаты");
  ASSERT_GT(sent, 0);
  EXPECT_EQ(boris.Eval("return window.__kxTyping;"), json::Value::array({true, false}));
  ASSERT_TRUE(alina.WaitFor("!!" + MessageWith("Сейчас скину координаты", "[data-mine=false]"), "his message at alina"));
  ASSERT_TRUE(alina.WaitFor("!" + typing, "the typing line empty again"));
  const std::string his = "[data-testid=messenger-message][data-id=\"" + std::to_string(sent) + "\"]";
  ASSERT_TRUE(boris.WaitShown(his + " [data-testid=messenger-state][data-state=read]")) << boris.Text(his);
  boris.Screenshot("boris-sees-it-read");

  // alina pins his message: his chat marks it at once; he unpins it: hers loses the mark.
  Hover(alina, his);
  alina.Click(his + " [data-testid=messenger-pin]");
  ASSERT_TRUE(alina.WaitShown(his + " [data-testid=messenger-pinned-mark]"));
  ASSERT_TRUE(boris.WaitShown(his + " [data-testid=messenger-pinned-mark]"));
  boris.Screenshot("boris-sees-the-pin");
  Hover(boris, his);
  boris.Click(his + " [data-testid=messenger-pin]");
  ASSERT_TRUE(boris.WaitGone(his + " [data-testid=messenger-pinned-mark]"));
  ASSERT_TRUE(alina.WaitGone(his + " [data-testid=messenger-pinned-mark]"));
  alina.Screenshot("alina-sees-it-unpinned");
}

// The server ends this client's live link ("ws_kick", another device took
// the account's messages): the page says so in words and hears nothing
// more live; connected again on purpose, it reads what came meanwhile.
TEST_F(Messenger, AKickEndsTheLiveLinkWithItsWordsUntilThePlayerConnectsAgain) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  ASSERT_NO_FATAL_FAILURE(WaitLive());
  auto kick = world().Call("POST", "/_world/push",
                           json::Value{{"user_id", 1}, {"frame", {{"type", "ws_kick"}, {"data", {{"reason", "another_device"}}}, {"ts", 1}}}}.dump());
  ASSERT_EQ(kick.status, 200) << kick.body;
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-kicked]"));
  EXPECT_NE(app.Text("[data-testid=messenger-kicked]").find("Сервер закрыл связь сообщений"), std::string::npos);
  EXPECT_TRUE(app.WaitText("[data-testid=toast-error]", "вход выполнен на другом устройстве"));
  app.Screenshot("kicked");

  BorisSays(kBorisChat, "Пока связь была закрыта");
  app.Click("[data-testid=messenger-reconnect]");
  ASSERT_TRUE(app.WaitGone("[data-testid=messenger-kicked]"));
  ASSERT_TRUE(app.WaitFor("!!" + MessageWith("Пока связь была закрыта", "[data-mine=false]"), "what came meanwhile"));
  app.Screenshot("connected-again");
}

TEST_F(Messenger, ClickingTheNotificationCardOpensItsConversation) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  // Another conversation is open when the card comes.
  app.Click("[data-testid=messenger-conv-2]");
  ASSERT_TRUE(app.WaitShown(ConversationSel(2) + " [data-testid=messenger-message]"));
  app.Click("[data-testid=titlebar-close]");
  ASSERT_TRUE(app.WaitFor("document.visibilityState !== 'visible' || !document.hasFocus()", "the window away"));
  ASSERT_NO_FATAL_FAILURE(WaitLive());
  BorisSays(kBorisChat, "Открой, это срочно");
  ASSERT_TRUE(app.log().WaitFor("overlay: запущен PID="));
  std::smatch pid;
  const std::string log = app.log().All();
  ASSERT_TRUE(std::regex_search(log, pid, std::regex("overlay: запущен PID=(\\d+)")));
  // The card's own window (it shows before its data), reached for as a
  // player does: the pointer on it holds the card however long the click
  // takes to follow on a busy machine.
  const auto ids = WindowsOf(std::stoll(pid[1].str()));
  ASSERT_FALSE(ids.empty());
  const std::string card(ids.front());
  std::map<std::string, int> geo;
  for (auto line : strings::Split(DisplayTool("xdotool", {"getwindowgeometry", "--shell", card}), "\n"))
    if (auto eq = line.find('='); eq != std::string_view::npos) geo[std::string(line.substr(0, eq))] = std::atoi(std::string(line.substr(eq + 1)).c_str());
  ASSERT_GT(geo["WIDTH"], 0);
  DisplayTool("xdotool", {"mousemove", "--sync", std::to_string(geo["X"] + geo["WIDTH"] / 2), std::to_string(geo["Y"] + geo["HEIGHT"] / 2)});
  // The card's page has its data, and is clicked in its middle.
  ASSERT_TRUE(app.log().WaitFor("overlay: карточка показана (message)"));
  DisplayTool("xdotool", {"click", "1"});
  // On a failure: whether the card still runs and where it and the
  // pointer were, next to the launchers' last lines.
  auto where = [&] {
    const std::string cardPid = pid[1].str();
    return "card process " + cardPid + (::kill(static_cast<pid_t>(std::stoll(cardPid)), 0) == 0 ? " runs" : " is gone") +
           "; card at " + std::to_string(geo["X"]) + "," + std::to_string(geo["Y"]) + " " + std::to_string(geo["WIDTH"]) + "x" +
           std::to_string(geo["HEIGHT"]) + " when read; pointer " + DisplayTool("xdotool", {"getmouselocation"}) + "\n" +
           app.log().All().substr(app.log().All().size() > 6000 ? app.log().All().size() - 6000 : 0);
  };
  ASSERT_TRUE(app.log().WaitFor("overlay: карточка нажата, открываем kestrova://chat/open/1")) << where();
  ASSERT_TRUE(app.WaitFor("document.querySelector('[data-testid=shell]').dataset.lastDeeplink === 'kestrova://chat/open/1'", "the card's deep link"))
      << where();
  ASSERT_TRUE(app.WaitShown(ConversationSel(kBorisChat) + " [data-testid=messenger-message]"));
  ASSERT_TRUE(app.WaitFor("document.visibilityState === 'visible'", "the main window shown again"));
  ASSERT_TRUE(app.WaitFor("!!" + MessageWith("Открой, это срочно", "[data-mine=false]"), "the message in the opened conversation"));
  app.Screenshot("opened-from-the-card");
}

TEST_F(Messenger, AStickerGoesOutAndThePacksAreKeptFromTheStore) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  app.Click("[data-testid=messenger-sticker-button]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-stickers]"));
  const std::string fire = "[data-testid=messenger-sticker-pick][data-sticker=\"12\"]";
  ASSERT_TRUE(app.WaitFor("(() => { const i = document.querySelector('" + fire + " img'); return i && i.complete && i.naturalWidth > 0; })()",
                          "the sticker's picture"));
  app.Screenshot("sticker-panel");
  app.Click(fire);
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-message][data-mine=true] [data-testid=messenger-sticker][data-sticker=\"12\"] img')]"
                          ".some(i => i.complete && i.naturalWidth > 0)",
                          "the sticker in the list"));
  // The server holds a sticker message.
  auto msgs = world().Call("POST", "/_world/act", json::Value{{"as", 2}, {"method", "GET"}, {"path", "/api/msg/conversations/1/messages"}}.dump()).json();
  const auto& last = msgs["body"]["messages"].back();
  EXPECT_EQ(last["kind"].get<int>(), 4);
  EXPECT_EQ(last["payload"]["sticker_id"].get<int>(), 12);
  app.Screenshot("sticker-sent");
  // The account's recent stickers name it: the panel shows what the save answered.
  app.Click("[data-testid=messenger-sticker-button]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-recent] [data-sticker=\"12\"]"));
  auto prefs = world().Call("POST", "/_world/act", json::Value{{"as", 1}, {"method", "GET"}, {"path", "/api/msg/prefs"}}.dump()).json();
  EXPECT_EQ(prefs["body"]["prefs"]["recent_stickers"].dump(), "[12]");

  // The store adds the second pack; moved up, it comes first.
  app.Click("[data-testid=messenger-sticker-store]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-store-pack][data-pack=\"2\"][data-installed=false]"));
  app.Click("[data-testid=messenger-store-pack][data-pack=\"2\"] [data-testid=messenger-store-install]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-store-pack][data-pack=\"2\"][data-installed=true]"));
  app.Screenshot("store");
  app.Click("[data-testid=messenger-stickers] [role=tab]:first-child");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-pack][data-pack=\"2\"] [data-testid=messenger-sticker-pick]"));
  app.Click("[data-testid=messenger-pack][data-pack=\"2\"] [aria-label=\"Поднять «Мобы»\"]");
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('[data-testid=messenger-pack]')].map(p => p.dataset.pack).join() === '2,1'", "the packs' new order"));
  auto packs = world().Call("POST", "/_world/act", json::Value{{"as", 1}, {"method", "GET"}, {"path", "/api/msg/stickers/packs"}}.dump()).json();
  std::vector<int> order;
  for (const auto& p : packs["body"]["packs"]) order.push_back(p["id"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  app.Screenshot("packs-reordered");
}

TEST_F(Messenger, AMutedChatAndTheNotificationSwitchAreKeptByTheServer) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  auto mutedUntil = [&] {
    auto r = world().Call("POST", "/_world/act", json::Value{{"as", 1}, {"method", "GET"}, {"path", "/api/msg/conversations/1"}}.dump()).json();
    return r["body"]["conversation"]["my"]["muted_until"].get<long long>();
  };
  app.Click("[data-testid=messenger-mute]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-mute][data-muted=true]"));
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conv-1] [data-testid=messenger-conv-muted]"));
  EXPECT_GT(mutedUntil(), std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  app.Click("[data-testid=messenger-notify-all]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-notify-all][aria-checked=false]:not([disabled])"));
  auto prefs = world().Call("POST", "/_world/act", json::Value{{"as", 1}, {"method", "GET"}, {"path", "/api/msg/prefs"}}.dump()).json();
  EXPECT_EQ(prefs["body"]["prefs"]["client"]["notifications"].dump(), "false");
  app.Screenshot("muted");

  // Kept across a restart: the page reads both back from the server.
  auto& again = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(again.ok());
  OpenIn(again, kBorisChat);
  ASSERT_TRUE(again.WaitShown("[data-testid=messenger-mute][data-muted=true]"));
  ASSERT_TRUE(again.WaitShown("[data-testid=messenger-notify-all][aria-checked=false]"));
  again.Click("[data-testid=messenger-mute]");
  ASSERT_TRUE(again.WaitShown("[data-testid=messenger-mute][data-muted=false]"));
  EXPECT_EQ(mutedUntil(), 0);
  again.Screenshot("unmuted-after-restart");
}

// The chat list's search reads the messages of every chat: the newest hits
// first, older ones page by page as the player asks, and a hit from another
// chat opens that chat with the message in view.
TEST_F(Messenger, TheSearchOverAllChatsPagesBackAndOpensAHitInItsChat) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  app.Type("[data-testid=messenger-search]", "Незер");
  const std::string hits = "document.querySelectorAll('[data-testid=messenger-search-all-hit]')";
  ASSERT_TRUE(app.WaitFor(hits + ".length === 50", "the first page of hits")) << app.Text("[data-testid=messenger-search-all]");
  EXPECT_EQ(app.Eval("return [..." + hits + "].every(h => h.textContent.includes('Незер'));"), true);
  app.Screenshot("first-page");
  app.Click("[data-testid=messenger-search-all-more]");
  ASSERT_TRUE(app.WaitFor(hits + ".length === 100", "an older page of hits"));
  auto chats = app.Eval("return [...new Set([..." + hits + "].map(h => h.dataset.conversation))];");
  ASSERT_GE(chats.size(), 2u) << chats.dump();
  app.Screenshot("older-page");

  // A hit from the chat with vera (conversation 2) opens it at the message.
  const std::string hit = "[data-testid=messenger-search-all-hit][data-conversation=\"2\"]";
  const std::string seq = app.Eval("return document.querySelector('" + hit + "').dataset.seq;").get<std::string>();
  app.Click(hit);
  ASSERT_TRUE(app.WaitShown(ConversationSel(2) + " [data-testid=messenger-message][data-seq=\"" + seq + "\"].msgr-msg--found"))
      << app.Text("[data-testid=messenger-title]");
  EXPECT_EQ(app.Text("[data-testid=messenger-title]"), "vera");
  app.Screenshot("hit-opened");
}

TEST_F(Messenger, ASearchResultFromLongAgoIsBroughtIntoView) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  app.Click("[data-testid=messenger-search-chat]");
  app.Type("[data-testid=messenger-search-input]", "алмаз");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-search-hit]"));
  app.Screenshot("found");
  // The oldest hit lies pages before what the list holds.
  const int seq = app.Eval("return Number([...document.querySelectorAll('[data-testid=messenger-search-hit]')].pop().dataset.seq);").get<int>();
  const int oldest = app.Eval("return Number(document.querySelector('[data-testid=messenger-messages]').dataset.oldest);").get<int>();
  ASSERT_LT(seq, oldest - 50);
  app.Click("[data-testid=messenger-search-hit][data-seq=\"" + std::to_string(seq) + "\"]");
  const std::string hit = "document.querySelector('[data-testid=messenger-message][data-seq=\"" + std::to_string(seq) + "\"]')";
  ASSERT_TRUE(app.WaitFor("(() => { const m = " + hit + "; if (!m || !m.classList.contains('msgr-msg--found')) return false;"
                          " const r = m.getBoundingClientRect(), l = document.querySelector('[data-testid=messenger-messages]').getBoundingClientRect();"
                          " return r.top >= l.top && r.bottom <= l.bottom; })()",
                          "the found message in view"));
  EXPECT_NE(app.Eval("return " + hit + ".textContent;").get<std::string>().find("алмаз"), std::string::npos);
  app.Screenshot("brought-into-view");
}

TEST_F(Messenger, AVideoClipPlaysInItsMessage) {
  auto& app = Open(kBorisChat);
  ASSERT_TRUE(app.ok());
  // A real WebM clip, sent by boris.
  const std::string clip = tmp() / "clip.webm";
  proc::Command gst;
  gst.path = "gst-launch-1.0";
  gst.args = {"-q", "videotestsrc", "num-buffers=20", "!", "video/x-raw,width=64,height=48,framerate=10/1", "!",
              "vp8enc", "!", "webmmux", "!", "filesink", "location=" + clip};
  gst.stderrMode = proc::Output::Capture;
  auto made = proc::Run(Context::Background(), gst);
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->stderrData : made.error().message());
  auto bytes = ReadFile(clip);
  ASSERT_TRUE(bytes);
  auto card = world().Call("POST", "/_world/attachments",
                           json::Value{{"as", 2}, {"file_name", "<i>полёт</i>.webm"}, {"mime", "video/webm"}, {"kind", 2},
                                       {"width", 64}, {"height", 48}, {"data_b64", base64::Encode(*bytes, base64::Encoding::Std)}}
                               .dump());
  ASSERT_EQ(card.status, 200) << card.body;
  const int video = card.json()["id"].get<int>();
  auto sent = world().Call("POST", "/_world/act",
                           json::Value{{"as", 2}, {"method", "POST"}, {"path", "/api/msg/conversations/1/messages"},
                                       {"body", {{"client_message_id", "boris-clip"}, {"kind", 2}, {"body", "Полёт над базой"},
                                                 {"payload", {{"v", 1}, {"attachment_ids", {video}}}}}}}
                               .dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string clipSel = "[data-testid=messenger-message][data-mine=false] video[data-testid=messenger-video]";
  ASSERT_TRUE(app.WaitFor("(() => { const v = [...document.querySelectorAll('" + clipSel + "')].pop();"
                          " return v && v.getAttribute('src').startsWith('/msgmedia/" + std::to_string(video) + "') && v.readyState >= 1 && v.videoWidth === 64; })()",
                          "the clip's picture in the message"));
  EXPECT_EQ(app.Eval("return [...document.querySelectorAll('" + clipSel + "')].pop().getAttribute('aria-label');").get<std::string>(),
            "<i>полёт</i>.webm");
  app.Screenshot("video-inline");

}

}  // namespace
}  // namespace kx::e2e
