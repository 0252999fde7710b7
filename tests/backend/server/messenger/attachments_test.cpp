// The attachment operations of the page: the file dialogs through an
// injected hook (what each asks, what each does with the answer), and the
// uploads as the fake of the maker's API parses their forms.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/addons/connectivity/monitor.h"
#include "backend/server/messenger/service.h"
#include "backend/velkapi/friends/ws.h"
#include "backend/velkapi/messenger/form.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/utf8.h"

namespace kx::server::messenger {
namespace {

using kx::testing::bytesOf;
using kx::testing::parseForm;

// The body the fake server sends for an accepted upload. The upload test reads the id 9 back out
// of it, so a change here has to be made there too.
constexpr const char* kAttached =
    R"({"status":true,"attachment":{"id":9,"kind":1,"mime":"image/png","size":3,"url":"/a/9","scan_status":0}})";

// The dialogs a window would show: each records what it was asked and
// answers what the test set.
struct FakeDialogs {
  // The hooks take this lock around the fields below. The tests set and read those fields without
  // it, which holds because they do so between calls to the service and not during one.
  std::mutex mu;
  // Pairs the hook's name with the options it got, in call order. Links handed to openURL go to
  // opened instead, so the size of this list counts file dialogs alone.
  std::vector<std::pair<std::string, webview::DialogOptions>> asked;
  // The answer of openFiles, while file below answers both openFile and saveFile. Left empty,
  // either one plays a dialog the user cancelled.
  std::vector<std::string> files;
  std::string file;
  std::vector<std::string> opened;

  // The lambdas capture this, so the object has to outlive a service built with them. In the
  // fixture it is a member and the services are locals of the test body, which are destroyed
  // first.
  Dialogs Hook() {
    Dialogs d;
    d.openFiles = [this](const webview::DialogOptions& o) -> Result<std::vector<std::string>> {
      std::lock_guard lk(mu);
      asked.emplace_back("openFiles", o);
      return files;
    };
    d.openFile = [this](const webview::DialogOptions& o) -> Result<std::string> {
      std::lock_guard lk(mu);
      asked.emplace_back("openFile", o);
      return file;
    };
    d.saveFile = [this](const webview::DialogOptions& o) -> Result<std::string> {
      std::lock_guard lk(mu);
      asked.emplace_back("saveFile", o);
      return file;
    };
    d.openURL = [this](const std::string& url) {
      std::lock_guard lk(mu);
      opened.push_back(url);
    };
    return d;
  }
};

// Flattens each filter to "name pattern", so that one vector comparison checks the names, the
// globs and their order together.
std::vector<std::string> patterns(const webview::DialogOptions& o) {
  std::vector<std::string> out;
  for (const auto& f : o.filters) out.push_back(f.displayName + " " + f.pattern);
  return out;
}

class Attachments : public testing::APIFixture {
 protected:
  // The session is stored after the base fixture is set up and before a test body can call Make,
  // so a service finds a signed-in account from its first call.
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
  }
  // With start false the service is built but Startup is not run, the state in which its calls
  // answer "service not started". The options keep pointers to ws and monitor and lambdas over
  // this, so the service must be gone before the fixture is.
  std::unique_ptr<Service> Make(bool start = true) {
    ServiceOptions o;
    o.mediaDir = [this]() -> Result<std::string> { return tmp / "media"; };
    o.dataDir = [this]() -> Result<std::string> { return tmp / "data"; };
    o.ws = &ws;
    o.monitor = &monitor;
    o.dialogs = dialogs.Hook();
    // Replaces the download of a linked image. The link is recorded before the check for "broken",
    // so a failed fetch also shows in fetched; any other link gives the same bytes and the
    // extension .gif.
    o.fetchImage = [this](const Context&, const std::string& url) -> Result<std::pair<std::string, std::string>> {
      fetched.push_back(url);
      if (url.find("broken") != std::string::npos) return Fail("по ссылке не картинка");
      return std::pair<std::string, std::string>{"GIF89a-link", ".gif"};
    };
    auto s = std::make_unique<Service>(std::move(o));
    if (start) s->Startup(Context::Background());
    return s;
  }

  kx::connectivity::Monitor monitor;
  velkapi::friends::sharedWSManager ws;
  FakeDialogs dialogs;
  std::vector<std::string> fetched;
};

TEST_F(Attachments, DialogsAskAndTheAnswersAreUsed) {
  const std::string video = "webm bytes \x1a\x45\xdf\xa3";
  srv.Reply("GET", "/api/msg/attachments/42", 200, video, {{"Content-Type", {"video/webm"}}});
  srv.Reply("POST", "/api/msg/conversations/7/avatar", 200, R"({"status":true,"avatar_url":"/av/7"})");

  // Before the window starts the service nothing is shown.
  {
    // Lives in its own block, so this unstarted service is destroyed before the started one is
    // made over the same folders.
    auto early = Make(false);
    EXPECT_EQ(early->PickFiles(true).error().message(), "service not started");
    EXPECT_EQ(early->SaveAttachment(42, "a").error().message(), "service not started");
    EXPECT_EQ(early->UploadConversationAvatar(7).error().message(), "service not started");
    // OpenPath reports no result here, so the empty opened list below is what shows that the call
    // did nothing.
    early->OpenPath("/tmp/x");
    EXPECT_TRUE(dialogs.asked.empty());
    EXPECT_TRUE(dialogs.opened.empty());
  }
  auto s = Make();

  // Picking: at most ten files, images only or everything.
  for (int i = 0; i < 12; ++i) dialogs.files.push_back(tmp / ("f" + std::to_string(i)));
  auto images = s->PickFiles(true);
  ASSERT_TRUE(images) << images.error().message();
  // The dialog answers twelve paths, f0 to f11. The service keeps f0 to f9 in the dialog's order
  // and drops the last two without an error.
  EXPECT_EQ(*images, std::vector<std::string>(dialogs.files.begin(), dialogs.files.begin() + 10));
  ASSERT_TRUE(s->PickFiles(false));
  // Stops the test on a wrong count, since entries 0 and 1 are indexed next: 0 is the images-only
  // call, 1 the unrestricted one.
  ASSERT_EQ(dialogs.asked.size(), 2u);
  EXPECT_EQ(dialogs.asked[0].first, "openFiles");
  EXPECT_EQ(dialogs.asked[0].second.title, "Прикрепить");
  EXPECT_EQ(patterns(dialogs.asked[0].second),
            std::vector<std::string>{"Изображения *.png;*.jpg;*.jpeg;*.webp;*.gif"});
  auto all = patterns(dialogs.asked[1].second);
  ASSERT_EQ(all.size(), 3u);
  // Compares just the start of the pattern, so extensions may be added after *.jar without
  // touching this test; moving the first three would break it.
  EXPECT_TRUE(all[1].starts_with("Файлы *.zip;*.mrpack;*.jar;")) << all[1];
  EXPECT_EQ(all[2], "Все файлы *.*");

  // Saving: a cancelled dialog fetches nothing; a chosen file gets the bytes.
  dialogs.file = "";
  // A cancel is an empty path inside a successful result, not an error. The spaces around the name
  // are there to show that the suggested filename is trimmed to "clip.webm".
  auto cancelled = s->SaveAttachment(42, "  clip.webm ");
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(*cancelled, "");
  // Zero hits prove the order of the steps: the dialog is shown first and the attachment is
  // fetched after a path has been chosen.
  EXPECT_EQ(srv.Hits("/api/msg/attachments/42"), 0);
  EXPECT_EQ(dialogs.asked.back().first, "saveFile");
  EXPECT_EQ(dialogs.asked.back().second.title, "Сохранить файл");
  EXPECT_EQ(dialogs.asked.back().second.defaultFilename, "clip.webm");
  dialogs.file = tmp / "saved/clip.webm";
  // The target folder is made by the test itself, so nothing here says whether SaveAttachment
  // would create a missing one.
  ASSERT_TRUE(MkdirAll(tmp / "saved", 0755));
  auto saved = s->SaveAttachment(42, "clip.webm");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, dialogs.file);
  EXPECT_EQ(ReadFile(dialogs.file).value_or("?"), video);
  // Still one hit after two calls: the cancelled one added none.
  EXPECT_EQ(srv.Hits("/api/msg/attachments/42"), 1);

  // The group avatar: cancelled gives null, a picked file is uploaded.
  dialogs.file = "";
  auto none = s->UploadConversationAvatar(7);
  ASSERT_TRUE(none) << none.error().message();
  // The answer has two layers. The outer result says the call succeeded, the inner value is empty
  // when the dialog was cancelled; hence the double dereference once a file was picked.
  EXPECT_FALSE(*none);
  EXPECT_EQ(dialogs.asked.back().second.title, "Аватар группы");
  EXPECT_EQ(patterns(dialogs.asked.back().second), std::vector<std::string>{"Изображения *.png;*.jpg;*.jpeg;*.webp"});
  // The escape \x89 ends at the P, which is not a hex digit, so the literal is the byte 0x89
  // followed by "PNG avatar".
  dialogs.file = tmp.Write("me.png", "\x89PNG avatar");
  auto avatar = s->UploadConversationAvatar(7);
  ASSERT_TRUE(avatar) << avatar.error().message();
  ASSERT_TRUE(*avatar);
  // The members come out with avatar_url first, although the server sent status first: the text
  // compared is our own marshalling, not the server's reply.
  EXPECT_EQ(json::Marshal(**avatar), R"({"avatar_url":"/av/7","status":true})");
  auto reqs = RequestsTo("/api/msg/conversations/7/avatar");
  // One request for three calls of UploadConversationAvatar: the one before the start and the
  // cancelled one sent nothing.
  ASSERT_EQ(reqs.size(), 1u);
  auto parts = parseForm(reqs[0]);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename, "me.png");
  EXPECT_EQ(parts[0].data, bytesOf("\x89PNG avatar"));

  // Opening: the desktop gets a file link; a blank path opens nothing.
  s->OpenPath("   ");
  // The list below has exactly one entry, so the blank path before this call added none. The space
  // in the name has to arrive as %20 in the link.
  s->OpenPath("/home/p/a b.txt");
  EXPECT_EQ(dialogs.opened, std::vector<std::string>{"file:///home/p/a%20b.txt"});
}

TEST_F(Attachments, AFileOpensThroughALinkThatNamesItWhole) {
  auto s = Make();
  // Bytes outside ASCII are escaped one by one in UTF-8, so "о" becomes %D0%BE. "#" and "?" must
  // be escaped or they would end the path, and "%" or "%41" would be read back as "A" and name
  // another file. The characters + = @ : & $ stay as they are, while ; and , are escaped. Dot
  // segments are resolved first: /srv/one/../two/./three gives /srv/two/three.
  const struct {
    std::string path, uri;
  } cases[] = {
      {"/tmp/отчёт #1 100%?.txt", "file:///tmp/%D0%BE%D1%82%D1%87%D1%91%D1%82%20%231%20100%25%3F.txt"},
      {"/tmp/%41 is not A", "file:///tmp/%2541%20is%20not%20A"},
      {"/srv/a+b;c=d@e:f&g$h,i", "file:///srv/a+b%3Bc=d@e:f&g$h%2Ci"},
      {"/srv/\"tag\" <b>'x'", "file:///srv/%22tag%22%20%3Cb%3E%27x%27"},
      {"/srv/one/../two/./three", "file:///srv/two/three"},
      {"/", "file:///"},
  };
  for (const auto& c : cases) {
    // Emptied for each path, so the comparison below sees one link and would also catch a second
    // one.
    dialogs.opened.clear();
    s->OpenPath(c.path);
    EXPECT_EQ(dialogs.opened, std::vector<std::string>{c.uri}) << c.path;
  }
}

// The sender chooses the name: whatever he puts in it, the desktop's
// program gets one plain file in the attachment's own folder, named as he
// named it where that is safe and with an extension the desktop knows.
TEST(OpenedFileName, HostileNamesBecomeOnePlainFileName) {
  // Separators turn into "_" and leading dots and spaces go: "../../.bashrc" becomes
  // ".._.._.bashrc" and then "_.._.bashrc". The type adds an extension just where the name has
  // none, so "photo" becomes "photo.jpg" but "clip.webm" keeps its own under image/png. A name
  // with nothing left, such as "...", falls back to "file-" and the id. Direction marks and
  // invalid UTF-8 bytes are dropped, a line break or a tab leaves a space.
  const struct {
    std::string name, type, want;
  } cases[] = {
      {"отчёт 1.txt", "", "отчёт 1.txt"},
      {"../../.bashrc", "", "_.._.bashrc"},
      {"/etc/passwd", "", "_etc_passwd"},
      {"..\\..\\win.ini", "", "_.._win.ini"},
      {".hidden.png", "image/png", "hidden.png"},
      {"...", "image/png", "file-1032.png"},
      {" . ", "", "file-1032"},
      {"", "application/pdf", "file-1032.pdf"},
      {"photo", "image/jpeg", "photo.jpg"},
      {"clip.webm", "image/png", "clip.webm"},
      // Right-to-left override: "invoice\u202Efdp.exe" reads as "invoiceexe.pdf".
      {"invoice\u202Efdp.exe", "", "invoicefdp.exe"},
      {"a\u2066b\u2069c\u200F\u061C.txt", "", "abc.txt"},
      {"line\nbreak\t\x01\x7f.txt", "", "line break .txt"},
      {"bad\xff\xfe utf.txt", "", "bad utf.txt"},
      {"name. . .", "", "name"},
      {"nbsp\u00A0space.txt", "", "nbsp space.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(openedFileName(c.name, c.type, 1032), c.want) << c.name;

  // Long names keep their extension and whole characters.
  std::string longName;
  // Each "я" takes two bytes, so the name is 300 bytes before its extension, well over the limit
  // of 200 that is checked below.
  for (int i = 0; i < 150; ++i) longName += "я";
  const std::string cut = openedFileName(longName + ".zip", "", 1);
  // The limit counts bytes and includes the extension: ".zip" takes 4, leaving 196 for at most 98
  // letters. A cut through the middle of a letter would fail the UTF-8 check.
  EXPECT_LE(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with("яя.zip")) << cut;
  EXPECT_TRUE(utf8::Valid(cut)) << cut;
}

TEST_F(Attachments, AnOpenedAttachmentKeepsItsName) {
  // The two attachments have different bodies, so the reads further down can tell which file holds
  // which.
  srv.Reply("GET", "/api/msg/attachments/1032", 200, "%PDF-1.7 body", {{"Content-Type", {"application/pdf"}}});
  srv.Reply("GET", "/api/msg/attachments/1033", 200, "PK zip", {{"Content-Type", {"application/zip"}}});
  {
    auto early = Make(false);
    EXPECT_EQ(early->OpenAttachment(1032, "a.pdf").error().message(), "service not started");
  }
  auto s = Make();
  // The slash becomes "_", the leading dots are dropped and the direction override vanishes. The
  // name keeps its .exe although the server says application/pdf, since the type is used for names
  // without an extension.
  auto opened = s->OpenAttachment(1032, "../Счёт\u202Efdp.exe");
  ASSERT_TRUE(opened) << opened.error().message();
  const std::filesystem::path path = *opened;
  EXPECT_EQ(path.filename().string(), "_Счётfdp.exe");
  // The parent folder is named after the attachment's id. This is what keeps equal names of
  // different attachments apart.
  EXPECT_EQ(path.parent_path().filename().string(), "1032");
  EXPECT_EQ(ReadFile(path.string()).value_or("?"), "%PDF-1.7 body");
  ASSERT_EQ(dialogs.opened.size(), 1u);
  // The link is checked at its start and its end because the temporary folder in between changes
  // from run to run.
  EXPECT_TRUE(dialogs.opened[0].starts_with("file:///")) << dialogs.opened[0];
  EXPECT_TRUE(dialogs.opened[0].ends_with("/1032/_%D0%A1%D1%87%D1%91%D1%82fdp.exe")) << dialogs.opened[0];

  // Opened again under another name: the folder holds only the new one.
  auto again = s->OpenAttachment(1032, "счёт.pdf");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(std::filesystem::path(*again).filename().string(), "счёт.pdf");
  size_t files = 0;
  // Counts the entries of the attachment's folder. A count of one means the copy under the earlier
  // name was removed, not just joined by the new one.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
  // Two attachments of the same name do not meet.
  auto other = s->OpenAttachment(1033, "счёт.pdf");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(*other, *again);
  EXPECT_EQ(ReadFile(*other).value_or("?"), "PK zip");
  EXPECT_EQ(ReadFile(*again).value_or("?"), "%PDF-1.7 body");
  // Two openings of 1032 cost one request: the second name was served from bytes already kept on
  // disk.
  EXPECT_EQ(srv.Hits("/api/msg/attachments/1032"), 1);
}

TEST_F(Attachments, UploadsReachTheServerAsForms) {
  // Refuses a form that has "refuse me" anywhere in its raw body. The refusal is carried by status
  // false in the JSON, with no HTTP status set by the handler, and its message is what the caller
  // must get as the error.
  srv.Handle("POST", "/api/msg/attachments", [](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    if (r.body.find("refuse me") != std::string::npos) {
      w.Write(R"({"status":false,"message":"файл запрещён"})");
      return;
    }
    w.Write(kAttached);
  });
  srv.Reply("GET", "/api/msg/attachments/42", 200, "stored bytes", {{"Content-Type", {"application/zip"}}});
  // Sixty-four characters make an acceptable hash; the "abc" at the end of the test is turned down
  // as "bad hash".
  const std::string hash(64, 'a');
  srv.Reply("GET", "/api/msg/link-previews/" + hash + "/image", 200, "RIFF....WEBP", {{"Content-Type", {"image/jpeg"}}});
  const std::string bare(64, 'b');
  // No Content-Type is given here, unlike the reply above, which brings out the WebP default.
  srv.Reply("GET", "/api/msg/link-previews/" + bare + "/image", 200, "RIFF....WEBP");
  auto s = Make();

  const std::string jpeg = "\xff\xd8\xff\xe0 jpeg";
  // Sits in a subfolder so that the form can be seen to carry the bare file name, without the
  // path.
  const std::string file = tmp.Write("docs/отчёт 1.txt", "report body");
  struct Case {
    std::string what;
    std::function<Result<velkapi::messenger::AttachmentResp>()> call;
    // Empty means the form must have no kind part at all, which differs from a kind part with
    // empty content.
    std::optional<std::string> kind;
    std::string filename;
    std::string data;
  };
  // The file names show where each comes from: "clipboard.jpg" follows the type in the data URI,
  // "pasted.gif" the extension returned by fetchImage, and "42.bin" the attachment id. The lambdas
  // refer to locals of this test and are called before it ends.
  const std::vector<Case> cases = {
      {"a file", [&] { return s->UploadAttachment(file, "file"); }, "file", "отчёт 1.txt", "report body"},
      {"a pasted image",
       [&] { return s->UploadClipboardImage("data:image/jpeg;base64," + base64::Encode(jpeg, base64::Encoding::Std)); },
       "image", "clipboard.jpg", jpeg},
      {"a linked image", [&] { return s->UploadImageFromURL("https://pics.example/cat"); }, "image", "pasted.gif",
       "GIF89a-link"},
      {"a cached attachment again", [&] { return s->ReuploadAttachment(42); }, std::nullopt, "42.bin", "stored bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The requests pile up over the cases, so each is judged by the growth from this count and by
    // the last request.
    const size_t before = RequestsTo("/api/msg/attachments").size();
    auto r = c.call();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->attachment);
    EXPECT_EQ(r->attachment->id, 9u);
    auto reqs = RequestsTo("/api/msg/attachments");
    ASSERT_EQ(reqs.size(), before + 1);
    auto parts = parseForm(reqs.back());
    // Index of the file part: a kind part, where there is one, comes first and pushes the file to
    // 1. The size check that follows rules out further parts.
    const size_t at = c.kind ? 1 : 0;
    ASSERT_EQ(parts.size(), at + 1);
    if (c.kind) {
      EXPECT_EQ(parts[0].name, "kind");
      EXPECT_EQ(parts[0].data, bytesOf(*c.kind));
    }
    EXPECT_EQ(parts[at].name, "file");
    EXPECT_EQ(parts[at].filename, c.filename);
    // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not the raw bytes.
    EXPECT_TRUE(parts[at].data == bytesOf(c.data)) << "content differs";
  }
  // Just the linked image went through the fetch hook. This has to stand before the refusals,
  // which add the broken link to the list.
  EXPECT_EQ(fetched, std::vector<std::string>{"https://pics.example/cat"});

  // Refusals: the server's words, and what never reaches the server.
  const size_t sent = RequestsTo("/api/msg/attachments").size();
  EXPECT_EQ(s->UploadAttachment(tmp.Write("bad.txt", "refuse me"), "").error().message(), "файл запрещён");
  EXPECT_EQ(s->UploadClipboardImage("image/png;base64,AAAA").error().message(), "ожидается data URI");
  EXPECT_EQ(s->UploadImageFromURL("https://pics.example/broken").error().message(), "по ссылке не картинка");
  // Of the three refused uploads one reached the server. The text without the "data:" prefix and
  // the link that gave no image were stopped before a request was sent.
  EXPECT_EQ(RequestsTo("/api/msg/attachments").size(), sent + 1);

  // Link preview images come back as data URIs of their type (WebP when
  // the server names none).
  auto typed = s->LinkPreviewImageDataURI(hash);
  ASSERT_TRUE(typed) << typed.error().message();
  // The bytes look like WebP but the server said image/jpeg, and the header decides the type in
  // the URI.
  EXPECT_EQ(*typed, "data:image/jpeg;base64," + base64::Encode("RIFF....WEBP", base64::Encoding::Std));
  auto untyped = s->LinkPreviewImageDataURI(bare);
  ASSERT_TRUE(untyped) << untyped.error().message();
  EXPECT_TRUE(untyped->starts_with("data:image/webp;base64,")) << *untyped;
  EXPECT_EQ(s->LinkPreviewImageDataURI("abc").error().message(), "bad hash");
}

// An upload the server holds without answering is stopped by its source:
// the call comes back at once with the cancellation, and a cancel of a
// source with nothing under way says so.
TEST_F(Attachments, AnUploadUnderWayStopsWhenItsSourceIsCancelled) {
  // The handlers' threads end with the fake server, after this test's
  // locals: what they wait on is theirs too.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Counts up over all the cases and is not reset, so the case with index i waits for the value
    // i + 1.
    int arrived = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  srv.Handle("POST", "/api/msg/attachments", [gate](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
    std::unique_lock lk(gate->mu);
    ++gate->arrived;
    gate->cv.notify_all();
    // The wait gives up the lock while it sleeps, so the test's thread can take it to look at
    // arrived or to store a result while the request is held.
    gate->cv.wait(lk, [&] { return gate->release; });
    w.Header().Set("Content-Type", "application/json");
    w.Write(kAttached);
  });
  auto& mu = gate->mu;
  auto& cv = gate->cv;
  auto& arrived = gate->arrived;
  auto& release = gate->release;
  auto s = Make();
  const std::string file = tmp.Write("big.bin", std::string(1 << 20, 'x'));
  const std::string uri = "data:image/png;base64," + base64::Encode("\x89PNG held", base64::Encoding::Std);
  const std::string link = "https://pics.example/held";
  struct Case {
    std::string source;
    std::function<Result<velkapi::messenger::AttachmentResp>()> call;
  };
  // The source is the very text given to the upload: the path, the whole data URI or the link.
  // CancelUpload is called with the same text.
  const std::vector<Case> cases = {
      {file, [&] { return s->UploadAttachment(file, ""); }},
      {uri, [&] { return s->UploadClipboardImage(uri); }},
      {link, [&] { return s->UploadImageFromURL(link); }},
  };
  EXPECT_FALSE(s->CancelUpload(file));
  // No assertion returns early while the server holds a request: its
  // handler would never let the fake's threads end.
  auto letGo = [&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.source.substr(0, 40));
    std::optional<Result<velkapi::messenger::AttachmentResp>> got;
    // The upload blocks until it is answered or cancelled, so it needs a thread of its own. The
    // call is made before the lock is taken; holding it would keep the handler from counting the
    // arrival and bring the test to a standstill.
    std::thread upload([&] {
      auto r = c.call();
      std::lock_guard lk(mu);
      got = std::move(r);
      cv.notify_all();
    });
    bool reached = false, back = false;
    {
      std::unique_lock lk(mu);
      reached = cv.wait_for(lk, std::chrono::seconds(30), [&] { return arrived == static_cast<int>(i) + 1; });
    }
    EXPECT_TRUE(reached) << "the upload never reached the server";
    // The cancel is sent once the request is known to be held by the server, so it hits an upload
    // under way and not one that has yet to begin. The "-other" call shows that a longer text with
    // the same beginning does not match.
    if (reached) {
      EXPECT_FALSE(s->CancelUpload(c.source + "-other"));
      EXPECT_TRUE(s->CancelUpload(c.source));
    }
    {
      // Back while the server still holds the request.
      std::unique_lock lk(mu);
      back = cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.has_value(); });
    }
    EXPECT_TRUE(back) << "the cancelled upload did not come back";
    // Without the release the join below could wait for ever on an upload that the cancel did not
    // stop.
    if (!back) letGo();
    upload.join();
    if (!got) continue;
    EXPECT_FALSE(*got);
    if (!*got) {
      // Looks for the words inside the message, so other text may stand around them.
      EXPECT_NE(got->error().message().find("загрузка отменена"), std::string::npos) << got->error().message();
    }
    // Nothing of it is left to cancel.
    EXPECT_FALSE(s->CancelUpload(c.source));
  }
  // The loop has no assertion that returns, so this line is reached whatever failed. It wakes the
  // handlers still held from all the cases, which the fake server needs to end its threads.
  letGo();
}

}  // namespace
}  // namespace kx::server::messenger
