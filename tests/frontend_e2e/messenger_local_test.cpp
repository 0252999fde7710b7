// What the messenger keeps on this computer and brings in from it, against
// the development world: the sealed copy shown while the server is away and
// caught up after, the storage panel, link previews and the clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "frontend_e2e/support/page.h"

// Its own namespace: the page tests build as one unit.
namespace kx::e2e::kept {
namespace {

// alina's direct conversation with boris: 3,000 seeded messages.
constexpr int kBorisChat = 1;
// Her chat with vera: 400 messages, the newest page holds a picture.
constexpr int kVeraChat = 2;

// Text as an HTML attribute's value.
std::string Attr(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

class MessengerLocal : public PageTest {
 protected:
  Launcher& SignIn() {
    StartWorld();
    return Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  }

  static std::string ConversationSel(int conversation) {
    return "[data-testid=messenger-conversation][data-conversation=\"" + std::to_string(conversation) + "\"]";
  }

  static void OpenChat(Launcher& app, int conversation) {
    app.WaitFirstPaint();
    app.Click("[data-testid=nav-messenger]");
    const std::string conv = "[data-testid=messenger-conv-" + std::to_string(conversation) + "]";
    ASSERT_TRUE(app.WaitShown(conv));
    app.Click(conv);
    ASSERT_TRUE(app.WaitShown(ConversationSel(conversation) + " [data-testid=messenger-message]"));
  }

  // The texts of the last n messages of the open conversation, oldest first.
  static std::vector<std::string> LastTexts(Launcher& app, int n) {
    auto v = app.Eval("return [...document.querySelectorAll('[data-testid=messenger-message] [data-testid=messenger-text]')]"
                      ".map(e => e.textContent).slice(-" + std::to_string(n) + ");");
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.get<std::string>());
    return out;
  }

  // A bound method of the messenger service called as the page calls it.
  static json::Value Service(Launcher& app, const std::string& call) {
    return app.Eval("return await window.go.messenger.Service." + call + ";");
  }

  void BorisSays(int conversation, const std::string& text) {
    auto r = world().Call("POST", "/_world/act",
                          json::Value{{"as", 2},
                                      {"method", "POST"},
                                      {"path", "/api/msg/conversations/" + std::to_string(conversation) + "/messages"},
                                      {"body", {{"client_message_id", "boris-" + text}, {"kind", 1}, {"body", text}}}}
                              .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json()["status"], 200) << r.body;
  }

  // boris sends a file of his; the world's id of the attachment.
  int BorisSendsFile(const std::string& name, const std::string& content) {
    auto card = world().Call("POST", "/_world/attachments",
                             json::Value{{"as", 2}, {"file_name", name}, {"mime", "text/plain"}, {"kind", 3},
                                         {"data_b64", base64::Encode(content, base64::Encoding::Std)}}
                                 .dump());
    EXPECT_EQ(card.status, 200) << card.body;
    const int id = card.json()["id"].get<int>();
    auto sent = world().Call("POST", "/_world/act",
                             json::Value{{"as", 2}, {"method", "POST"}, {"path", "/api/msg/conversations/1/messages"},
                                         {"body", {{"client_message_id", "boris-" + name}, {"kind", 2}, {"body", ""},
                                                   {"payload", {{"v", 1}, {"attachment_ids", {id}}}}}}}
                                 .dump());
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_TRUE(app().WaitFor("[...document.querySelectorAll('[data-testid=messenger-file-name]')].some(n => n.textContent === '" + name + "')",
                              "boris's file"));
    return id;
  }

  // The message showing the file of that name.
  std::string MessageWithFile(const std::string& name) {
    const auto id = app().Eval("const m = [...document.querySelectorAll('[data-testid=messenger-message]')].find(m => {"
                               " const n = m.querySelector('[data-testid=messenger-file-name]'); return n && n.textContent === '" + name + "'; });"
                               " return m ? m.dataset.id : '';");
    EXPECT_NE(id, "");
    return "[data-testid=messenger-message][data-id=\"" + (id.is_string() ? id.get<std::string>() : "") + "\"]";
  }

  // Files below the account's media folder.
  std::vector<std::string> MediaFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    const std::filesystem::path root = dataDir() + "/Messenger/1/media";
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path().lexically_relative(root).string());
    return out;
  }
};

TEST_F(MessengerLocal, RestartedWhileTheWorldRefusesItShowsTheKeptChatAndCatchesUpAfter) {
  auto& first = SignIn();
  ASSERT_TRUE(first.ok());
  OpenChat(first, kBorisChat);
  const auto seen = LastTexts(first, 5);
  ASSERT_EQ(seen.size(), 5u);
  // The newest page went into the sealed store before it showed.
  EXPECT_EQ(Service(first, "KnownSeqs()")[std::to_string(kBorisChat)], 3000);

  // The messenger's server refuses her from now on: its calls and the
  // realtime socket are cut without an answer.
  for (const char* path : {"/api/msg/", "/api/ws"})
    ASSERT_EQ(world().Call("POST", "/_world/faults",
                           json::Value{{"path", path}, {"kind", "drop"}, {"user", 1}, {"times", 0}}.dump())
                  .status,
              200);
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  OpenChat(app, kBorisChat);
  EXPECT_TRUE(app.WaitShown("[data-testid=messenger-local]"));
  // One banner tells both what is shown and what becomes of a new message.
  EXPECT_TRUE(app.WaitText("[data-testid=messenger-local]", "новые сообщения отправятся позже"));
  EXPECT_EQ(app.Count("[data-testid=messenger-conversation] [role=status].msgr-offline"), 1);
  EXPECT_EQ(LastTexts(app, 5), seen);
  EXPECT_EQ(app.Text("[data-testid=messenger-title]"), "boris");
  // boris was online when the chat was kept; without the server nobody
  // knows whether he still is, and the header does not say so.
  const std::string head = ConversationSel(kBorisChat) + " .msgr-head";
  EXPECT_EQ(app.Text(head).find("в сети"), std::string::npos) << app.Text(head);
  EXPECT_EQ(app.Count(head + " .msgr-avatar__dot"), 0);
  app.Screenshot("kept-copy-offline");

  // Meanwhile boris writes; she sees it once the server takes her again.
  for (const char* text : {"ты где?", "мы у портала", "жду у портала"}) BorisSays(kBorisChat, text);
  EXPECT_EQ(LastTexts(app, 5), seen);
  ASSERT_EQ(world().Call("DELETE", "/_world/faults").status, 200);
  ASSERT_TRUE(app.WaitFor("(() => { const t = [...document.querySelectorAll('[data-testid=messenger-message] [data-testid=messenger-text]')]"
                          ".map(e => e.textContent); return t.slice(-3).join('|') === 'ты где?|мы у портала|жду у портала'; })()",
                          "boris's three messages, in order"));
  ASSERT_TRUE(app.WaitGone("[data-testid=messenger-local]"));
  EXPECT_TRUE(app.WaitFor("document.querySelector('" + head + " [data-testid=messenger-subtitle]')?.textContent === 'в сети'",
                          "boris's presence as the server has it"));
  EXPECT_EQ(app.Count(head + " .msgr-avatar__dot--on"), 1);
  // What came in is kept too.
  EXPECT_EQ(Service(app, "KnownSeqs()")[std::to_string(kBorisChat)], 3003);
  EXPECT_GT(Service(app, "LocalEventID()").get<std::int64_t>(), 0);
  app.Screenshot("caught-up");
}

TEST_F(MessengerLocal, TheStoragePanelClearsTheMediaOnDiskAndAppliesItsLimits) {
  auto& app = SignIn();
  ASSERT_TRUE(app.ok());
  OpenChat(app, kVeraChat);
  ASSERT_TRUE(app.WaitFor("[...document.querySelectorAll('img[data-testid=messenger-image]')].some(i => i.complete && i.naturalWidth > 0)",
                          "the chat's picture"));
  ASSERT_FALSE(MediaFiles().empty()) << "the picture shown is kept in the account's media folder";

  app.Click("[data-testid=messenger-storage]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-storage-dialog]"));
  // The dialog shows before the service's answer fills it.
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-storage-state]"));
  EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=messenger-storage-state]').dataset.state;"), "on");
  // The media's room: the store beside it may grow meanwhile.
  const std::string bytesJS = "Number(document.querySelector('[data-testid=messenger-storage-media-used]').dataset.bytes)";
  ASSERT_TRUE(app.WaitFor(bytesJS + " > 0", "room taken by media"));
  EXPECT_GT(app.Count("[data-testid=messenger-storage-category]"), 0);
  app.Screenshot("storage");

  app.Click("[data-testid=messenger-storage-clear-media]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-storage-confirm][data-what=media]"));
  EXPECT_TRUE(MediaFiles().size() > 0) << "nothing goes before the player confirms";
  app.Screenshot("clear-confirm");
  app.Click("[data-testid=messenger-storage-confirm-yes]");
  ASSERT_TRUE(app.WaitFor(bytesJS + " === 0", "no room taken by media"));
  EXPECT_EQ(app.Count("[data-testid=messenger-storage-category]"), 0);
  EXPECT_EQ(MediaFiles(), std::vector<std::string>{});

  // Each limit as typed, and what the messenger holds to: out of range
  // values are corrected, and the panel shows the correction.
  struct Case {
    const char* field;
    const char* typed;
    const char* shown;
    const char* key;
    std::int64_t kept;
  };
  for (const Case& c : {Case{"media", "512", "512", "media_limit", std::int64_t{512} << 20},
                        Case{"media", "10", "1024", "media_limit", std::int64_t{1024} << 20},
                        Case{"ttl", "400", "30", "file_ttl_days", 30}, Case{"chats", "40", "40", "max_chats", 40}}) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.typed);
    const std::string input = "[data-testid=messenger-storage-" + std::string(c.field) + "] input";
    app.Type(input, c.typed);
    app.Click("[data-testid=messenger-storage-apply]");
    ASSERT_TRUE(app.WaitFor("document.querySelector('" + input + "').value === '" + c.shown + "' && !document.querySelector("
                            "'[data-testid=messenger-storage-apply]').disabled",
                            "the kept value shown"));
    EXPECT_EQ(Service(app, "CacheLimitsInfo()")[c.key], c.kept);
  }
  app.Screenshot("limits");

  // Everything off this computer: the kept conversations go with the media.
  ASSERT_FALSE(Service(app, "KnownSeqs()").empty());
  app.Click("[data-testid=messenger-storage-clear-all]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-storage-confirm][data-what=all]"));
  app.Click("[data-testid=messenger-storage-confirm-yes]");
  ASSERT_TRUE(app.WaitGone("[data-testid=messenger-storage-confirm]"));
  EXPECT_EQ(Service(app, "KnownSeqs()").dump(), "{}");
  EXPECT_EQ(MediaFiles(), std::vector<std::string>{});
}

TEST_F(MessengerLocal, ALinkShowsItsPagePreviewAsText) {
  auto& app = SignIn();
  ASSERT_TRUE(app.ok());
  const std::string title = "<b>Ферма</b> железа <script>document.title='x'</script>";
  const std::string description = "Схема на 4 чанка & <img src=x onerror=alert(1)> без лагов";
  const std::string page = "<!doctype html><html><head><title>запасной</title><meta property=\"og:title\" content=\"" + Attr(title) +
                           "\"><meta property=\"og:description\" content=\"" + Attr(description) +
                           "\"><meta property=\"og:site_name\" content=\"Вики DevWorld\"><meta property=\"og:image\" content=\"" +
                           world().url() + "/files/shot/farm.png\"></head><body></body></html>";
  auto put = world().Call("PUT", "/pages/iron-farm", page);
  ASSERT_EQ(put.status, 200) << put.body;
  OpenChat(app, kBorisChat);
  const std::string link = world().url() + "/pages/iron-farm";
  BorisSays(kBorisChat, "Глянь схему: " + link);

  ASSERT_TRUE(app.WaitFor("(() => { const c = [...document.querySelectorAll('[data-testid=messenger-link-preview]')].pop();"
                          " const i = c && c.querySelector('img'); return !!i && i.complete && i.naturalWidth > 0; })()",
                          "the preview with its picture"));
  auto got = app.Eval("const c = [...document.querySelectorAll('[data-testid=messenger-link-preview]')].pop();"
                      "return {title: c.querySelector('[data-testid=messenger-link-preview-title]').textContent,"
                      " desc: c.querySelector('[data-testid=messenger-link-preview-desc]').textContent,"
                      " href: c.getAttribute('href'), markup: c.querySelectorAll('b, script').length,"
                      " imgs: [...c.querySelectorAll('img')].map(i => i.src.slice(0, 22)), site: c.textContent.includes('Вики DevWorld')};");
  EXPECT_EQ(got["title"], title);
  EXPECT_EQ(got["desc"], description);
  EXPECT_EQ(got["href"], link);
  EXPECT_EQ(got["markup"], 0);
  EXPECT_EQ(got["imgs"].dump(), R"(["data:image/png;base64,"])");
  EXPECT_EQ(got["site"], true);
  EXPECT_NE(app.Eval("return document.title;"), "x");
  app.Screenshot("link-preview");
}

TEST_F(MessengerLocal, AReceivedFileIsSentAgainFromItsKeptCopy) {
  auto& app = SignIn();
  ASSERT_TRUE(app.ok());
  OpenChat(app, kBorisChat);
  const std::string text = "координаты порталов: 120 64 -300\n";
  const int original = BorisSendsFile("порталы.txt", text);
  const int before = app.Count("[data-testid=messenger-message][data-mine=true] [data-testid=messenger-file]");
  app.Click(MessageWithFile("порталы.txt") + " [data-testid=messenger-file-resend]");
  ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=messenger-message][data-mine=true] [data-testid=messenger-file]').length === " +
                              std::to_string(before + 1),
                          "our copy of the file in the chat"));
  app.Screenshot("sent-again");

  auto msgs = world().Call("POST", "/_world/act",
                           json::Value{{"as", 2}, {"method", "GET"}, {"path", "/api/msg/conversations/1/messages"}}.dump());
  ASSERT_EQ(msgs.status, 200);
  const auto copy = msgs.json()["body"]["messages"].back();
  EXPECT_EQ(copy["sender_user_id"], 1);
  ASSERT_EQ(copy["attachments"].size(), 1u) << copy.dump();
  EXPECT_NE(copy["attachments"][0]["id"], original) << "a new upload, not a reference to boris's";
  EXPECT_EQ(copy["attachments"][0]["size"], text.size());
  // It went out from the copy the launcher keeps of it.
  const auto kept = MediaFiles();
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const std::string& f) { return f.starts_with("files/"); })) << kept.size();
}

TEST_F(MessengerLocal, AReceivedFileOpensInTheDesktopsProgramForIt) {
  // The desktop's program for text and unknown files: it notes which file
  // it was asked to open.
  const std::string home = tmp().path() + "/home", noted = tmp().path() + "/opened";
  ASSERT_TRUE(MkdirAll(home + "/.local/share/applications", 0755));
  ASSERT_TRUE(MkdirAll(home + "/.config", 0755));
  ASSERT_TRUE(WriteFile(tmp().path() + "/opener.sh", "#!/bin/sh\nprintf '%s' \"$1\" > '" + noted + ".part' && mv '" + noted + ".part' '" + noted + "'\n", 0755));
  ASSERT_TRUE(WriteFile(home + "/.local/share/applications/kx-opener.desktop",
                        "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + tmp().path() +
                            "/opener.sh %f\nMimeType=text/plain;application/octet-stream;\nNoDisplay=true\n"));
  ASSERT_TRUE(WriteFile(home + "/.config/mimeapps.list",
                        "[Default Applications]\ntext/plain=kx-opener.desktop\napplication/octet-stream=kx-opener.desktop\n"));
  auto& app = SignIn();
  ASSERT_TRUE(app.ok());
  OpenChat(app, kBorisChat);
  const std::string text = "маршрут до крепости: 400 70 -1200\n";
  const int id = BorisSendsFile("маршрут.txt", text);
  ASSERT_GT(id, 0);
  app.Click(MessageWithFile("маршрут.txt") + " [data-testid=messenger-file-open]");
  // The program runs apart from the launcher; its note is read once written.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!std::filesystem::exists(noted) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto path = ReadFile(noted);
  ASSERT_TRUE(path) << "the desktop's program was never asked to open the file";
  auto opened = ReadFile(*path);
  ASSERT_TRUE(opened) << *path;
  EXPECT_EQ(*opened, text) << "the launcher's own copy of the received file";
  EXPECT_TRUE(path->starts_with(dataDir() + "/Messenger/") || path->starts_with("/" + dataDir() + "/Messenger/")) << *path;
  // Under the name it was sent with, so the program shows it and knows
  // its kind by the extension.
  EXPECT_TRUE(path->ends_with("/маршрут.txt")) << *path;
}

// xclip owning the clipboard with content of one type, as the program the
// player copied from would; it serves pastes until another owner comes or
// the test's display ends.
void Copy(const std::string& type, const std::string& file) {
  proc::Command cmd;
  cmd.path = "xclip";
  cmd.args = {"-selection", "clipboard", "-t", type, "-i", file};
  // Its serving child keeps what it inherited: no pipe of ours may be
  // among that, or the wait would last as long as the child.
  cmd.stdoutMode = proc::Output::Discard;
  cmd.stderrMode = proc::Output::Discard;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  auto r = proc::Run(ctx, cmd);
  cancel();
  ASSERT_TRUE(r) << "xclip: " << r.error().message();
}

// A file: address as a file manager copies it, every byte outside the
// unreserved ones escaped.
std::string FileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += std::string{'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

TEST_F(MessengerLocal, PastingCopiedPicturesFilesAndLinksAttachesThem) {
  auto& app = SignIn();
  ASSERT_TRUE(app.ok());
  OpenChat(app, kBorisChat);
  const std::string dir = tmp().path() + "/copied";
  ASSERT_TRUE(MkdirAll(dir, 0755));
  auto png = world().Call("GET", "/files/avatar/3.png");
  ASSERT_EQ(png.status, 200);
  ASSERT_TRUE(WriteFile(dir + "/picture.png", png.body, 0644));
  const std::string noteName = "план базы.txt", note = "сундуки слева, печи справа\n";
  ASSERT_TRUE(WriteFile(dir + "/" + noteName, note, 0644));

  struct Case {
    const char* what;
    const char* type;
    std::string content;
    // The draft's state and what its row says; a sent one is checked at the
    // world: the attachment's kind (1 picture, 3 file) and how its name
    // ends, and a file's size (a picture comes out of the clipboard encoded
    // anew).
    const char* state;
    std::string says;
    int kind;
    std::string nameEnds;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"a picture", "image/png", png.body, "ready", "изображение-из-буфера.png", 1, ".png", 0},
      {"a copied file", "text/uri-list", FileURI(dir + "/" + noteName) + "\r\n", "ready", noteName, 3, noteName, note.size()},
      // The launcher never fetches from this machine or its networks on a
      // pasted address's behalf.
      {"a link to a picture here", "text/uri-list", world().url() + "/files/shot/farm.png\r\n", "failed", "адрес недоступен", 0, "", 0},
  };
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir + "/clip-" + std::to_string(++step);
    ASSERT_TRUE(WriteFile(file, c.content, 0644));
    Copy(c.type, file);
    // Focus from the page, the keys from the X server: a pointer sent
    // again where it already is would wait for a move that never comes.
    app.Click("[data-testid=messenger-input]");
    app.XKey("ctrl+v");
    const std::string draft = "[data-testid=messenger-draft][data-state=" + std::string(c.state) + "]";
    ASSERT_TRUE(app.WaitShown(draft));
    EXPECT_NE(app.Text(draft).find(c.says), std::string::npos) << app.Text(draft);
    EXPECT_EQ(app.Eval("return document.querySelector('[data-testid=messenger-input]').value;"), "") << "nothing pasted as text";
    app.Screenshot(std::string("pasted-") + c.state + "-" + std::to_string(step));
    if (std::string(c.state) != "ready") {
      app.Click(draft + " [data-testid=messenger-draft-remove]");
      ASSERT_TRUE(app.WaitGone("[data-testid=messenger-draft]"));
      continue;
    }
    app.Click("[data-testid=messenger-send]");
    ASSERT_TRUE(app.WaitGone("[data-testid=messenger-draft]"));
    ASSERT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=messenger-pending]').length === 0", "sent"));
    auto msgs = world().Call("POST", "/_world/act",
                             json::Value{{"as", 2}, {"method", "GET"}, {"path", "/api/msg/conversations/1/messages"}}.dump());
    ASSERT_EQ(msgs.status, 200);
    const auto last = msgs.json()["body"]["messages"].back();
    ASSERT_EQ(last["attachments"].size(), 1u) << last.dump();
    EXPECT_EQ(last["sender_user_id"], 1);
    const auto& a = last["attachments"][0];
    EXPECT_EQ(a["kind"], c.kind);
    const std::string name = a["file_name"].get<std::string>();
    EXPECT_TRUE(name.ends_with(c.nameEnds)) << name;
    if (c.size > 0) EXPECT_EQ(a["size"], c.size);
    else EXPECT_GT(a["size"].get<std::int64_t>(), 0);
  }
}

}  // namespace
}  // namespace kx::e2e::kept
