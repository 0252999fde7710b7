// The messenger API client against a loopback fake of the maker's API:
// what reaches the server for every operation, the escaping of queries and
// path segments next to python's urllib, and the upload forms as
// python3-multipart parses them.
#include "backend/velkapi/messenger/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/server/messenger/service.h"
#include "backend/velkapi/messenger/form.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "platform/proc/process.h"

namespace kx::velkapi::messenger {
namespace {

using namespace std::chrono_literals;
using kx::testing::bytesOf;
using kx::testing::parseForm;

// Every test starts with a stored session whose token is L1 and a catch-all answer for the whole
// messenger API. A test that needs a particular reply registers it with srv.Reply, which wins over
// the catch-all for that path, as the unread count of 5 below relies on.
class MessengerClient : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
    // The empty method makes the handler answer GET, POST, PATCH, PUT and DELETE alike. The table
    // test depends on that, since it registers no reply of its own for any of its operations.
    srv.HandlePrefix("", "/api/msg/", [](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
      if (r.path.starts_with("/api/msg/attachments/") || r.path.starts_with("/api/msg/link-previews/")) {
        // Downloads get raw bytes and an image type instead of JSON. The body repeats the request
        // path, so a test can tell from the bytes which address was fetched.
        w.Header().Set("Content-Type", "image/png");
        w.Write("bytes of " + r.path);
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      // The smallest reply that counts as a success. Record fields it leaves out must not make an
      // operation fail, or the table test would stop there.
      w.Write(R"({"status":true})");
    });
  }
  Context ctx = Context::Background();
};

// The parts of a request that the table compares. The token is left out because it is the same for
// every case and is checked on its own in the loop.
struct Sent {
  std::string method;
  std::string target;
  std::string body;
  // Unset means that the header was not sent at all, which is the rule for requests without a
  // body. An empty string would be a different result.
  std::optional<std::string> contentType;
};

// GoogleTest finds this operator by argument lookup and prints both requests with it when a
// comparison fails. Without it the failure would show only raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.method << " " << s.target << " " << s.body << " [" << s.contentType.value_or("no Content-Type")
            << "]";
}
bool operator==(const Sent& a, const Sent& b) {
  return a.method == b.method && a.target == b.target && a.body == b.body && a.contentType == b.contentType;
}

// Drops the reply and keeps only success or the error, so operations with different reply types
// fit the one std::function<Status()> of the table. Operations that already return a Status, such
// as Typing or Pin, go in without it.
template <class R>
Status ok(R r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST_F(MessengerClient, EveryOperationSendsItsRequest) {
  // The React cases go through the page's service rather than the client, because they pin how its
  // integer flag reaches the wire: -1 leaves "on" out, 1 sends true, and both 0 and 2 send false.
  server::messenger::Service page;
  const std::optional<std::string> js = "application/json";
  const std::optional<std::string> none;
  // "theme" is not a field of Prefs and "hide_ip" is missing here. The PutPrefs case therefore
  // expects a body without the theme and with "hide_ip":false written out.
  auto prefs = json::Parse<Prefs>(R"({"v":1,"recent_emoji":["a"],"theme":"dark","client":{"k":true}})");
  ASSERT_TRUE(prefs);
  // One operation with the exact request it must produce. The calls capture by reference, so ctx,
  // page and prefs have to outlive the loop that runs them.
  struct Case {
    std::string name;
    std::function<Status()> call;
    Sent want;
  };
  const std::string c7 = "/api/msg/conversations/7";
  // Query keys are expected in sorted order, with empty and unset values left out: ListMessages
  // drops a before_seq of 0 and an after_seq of -1. Updates is different and writes after=0.
  // Bodies built from loose keys are sorted too, so UpdateMy is given pinned first but sends draft
  // first, while SendMessage and PutPrefs keep the field order of their records. In Sync the
  // conversation ids are strings, which puts "12" before "7".
  const std::vector<Case> cases = {
      {"GetConfig", [&] { return ok(GetConfig(ctx)); }, {"GET", "/api/msg/config", "", none}},
      {"ListConversations bare", [&] { return ok(ListConversations(ctx, false, "", 0)); },
       {"GET", "/api/msg/conversations", "", none}},
      {"ListConversations full", [&] { return ok(ListConversations(ctx, true, "a b", 50)); },
       {"GET", "/api/msg/conversations?archived=1&cursor=a+b&limit=50", "", none}},
      {"GetConversation", [&] { return ok(GetConversation(ctx, 7)); }, {"GET", c7, "", none}},
      {"CreateDirect", [&] { return ok(CreateDirect(ctx, 9)); },
       {"POST", "/api/msg/conversations/direct", R"({"user_id":9})", js}},
      {"CreateGroup", [&] { return ok(CreateGroup(ctx, "T", std::vector<std::uint64_t>{1, 2})); },
       {"POST", "/api/msg/conversations/group", R"({"member_ids":[1,2],"title":"T"})", js}},
      {"UpdateConversation", [&] { return ok(UpdateConversation(ctx, 7, "N")); },
       {"PATCH", c7, R"({"title":"N"})", js}},
      {"UpdateMy", [&] { return ok(UpdateMy(ctx, 7, Object{{"pinned", true}, {"draft", "x"}, {"muted_until", -1}})); },
       {"PATCH", c7 + "/my", R"({"draft":"x","muted_until":-1,"pinned":true})", js}},
      {"AddMembers", [&] { return ok(AddMembers(ctx, 7, std::vector<std::uint64_t>{3})); },
       {"POST", c7 + "/members", R"({"user_ids":[3]})", js}},
      {"RemoveMember", [&] { return ok(RemoveMember(ctx, 7, 3)); }, {"DELETE", c7 + "/members/3", "", none}},
      {"SetMemberRole", [&] { return ok(SetMemberRole(ctx, 7, 3, 2)); },
       {"POST", c7 + "/members/3/role", R"({"role":2})", js}},
      {"Leave", [&] { return ok(Leave(ctx, 7)); }, {"POST", c7 + "/leave", "", none}},
      {"JoinByInvite", [&] { return ok(JoinByInvite(ctx, "a/b")); },
       {"POST", "/api/msg/conversations/join/a%2Fb", "", none}},
      {"Typing", [&] { return Typing(ctx, 7, true); }, {"POST", c7 + "/typing", R"({"typing":true})", js}},
      {"Read", [&] { return Read(ctx, 7, 5); }, {"POST", c7 + "/read", R"({"seq":5})", js}},
      {"Delivered", [&] { return Delivered(ctx, 7, 6); }, {"POST", c7 + "/delivered", R"({"seq":6})", js}},
      {"ListMessages bare", [&] { return ok(ListMessages(ctx, 7, 0, -1, 0, 0)); },
       {"GET", c7 + "/messages", "", none}},
      {"ListMessages bounds", [&] { return ok(ListMessages(ctx, 7, 10, 2, 5, 30)); },
       {"GET", c7 + "/messages?after_seq=2&around_seq=5&before_seq=10&limit=30", "", none}},
      {"SendMessage", [&] { return ok(SendMessage(ctx, 7, "c1", 1, "hi", json::Raw{R"({"v":1})"}, 4)); },
       {"POST", c7 + "/messages", R"({"client_message_id":"c1","kind":1,"body":"hi","payload":{"v":1},"reply_to_id":4})",
        js}},
      {"EditMessage", [&] { return ok(EditMessage(ctx, 11, "b")); },
       {"PATCH", "/api/msg/messages/11", R"({"body":"b"})", js}},
      {"DeleteMessage", [&] { return DeleteMessage(ctx, 11); }, {"DELETE", "/api/msg/messages/11", "", none}},
      {"React on -1", [&] { return ok(page.React(11, "+", -1)); },
       {"POST", "/api/msg/messages/11/reactions", R"({"emoji":"+"})", js}},
      {"React on 0", [&] { return ok(page.React(11, "+", 0)); },
       {"POST", "/api/msg/messages/11/reactions", R"({"emoji":"+","on":false})", js}},
      {"React on 1", [&] { return ok(page.React(11, "+", 1)); },
       {"POST", "/api/msg/messages/11/reactions", R"({"emoji":"+","on":true})", js}},
      {"React on 2", [&] { return ok(page.React(11, "+", 2)); },
       {"POST", "/api/msg/messages/11/reactions", R"({"emoji":"+","on":false})", js}},
      {"Pin", [&] { return Pin(ctx, 11, true); }, {"POST", "/api/msg/messages/11/pin", R"({"pinned":true})", js}},
      {"Forward", [&] { return ok(Forward(ctx, 11, std::vector<std::uint64_t>{7, 8})); },
       {"POST", "/api/msg/messages/11/forward", R"({"conversation_ids":[7,8]})", js}},
      {"Pinned", [&] { return ok(Pinned(ctx, 7)); }, {"GET", c7 + "/pinned", "", none}},
      {"Media", [&] { return ok(Media(ctx, 7, "photos", 100, 20)); },
       {"GET", c7 + "/media?before_id=100&kind=photos&limit=20", "", none}},
      {"Search bare", [&] { return ok(Search(ctx, "", 0, 0, 0)); }, {"GET", "/api/msg/search", "", none}},
      {"Search full", [&] { return ok(Search(ctx, "a&b c", 7, 3, 10)); },
       {"GET", "/api/msg/search?before_id=3&conversation_id=7&limit=10&q=a%26b+c", "", none}},
      {"Unread", [&] { return ok(Unread(ctx)); }, {"GET", "/api/msg/unread", "", none}},
      {"Sync", [&] { return ok(Sync(ctx, 100, std::map<std::string, std::int64_t>{{"7", 3}, {"12", 1}}, 50)); },
       {"POST", "/api/msg/sync", R"({"conversations":{"12":1,"7":3},"limit":50,"since":100})", js}},
      {"Updates from 0", [&] { return ok(Updates(ctx, 0, 0)); }, {"GET", "/api/msg/updates?after=0", "", none}},
      {"Updates with a limit", [&] { return ok(Updates(ctx, 42, 200)); },
       {"GET", "/api/msg/updates?after=42&limit=200", "", none}},
      {"FetchLinkPreview", [&] { return ok(FetchLinkPreview(ctx, "https://x.y/?a=1")); },
       {"GET", "/api/msg/link-preview?url=https%3A%2F%2Fx.y%2F%3Fa%3D1", "", none}},
      {"StickerStore", [&] { return ok(StickerStore(ctx)); }, {"GET", "/api/msg/stickers/store", "", none}},
      {"MyStickerPacks", [&] { return ok(MyStickerPacks(ctx)); }, {"GET", "/api/msg/stickers/packs", "", none}},
      {"StickerPackByID", [&] { return ok(StickerPackByID(ctx, 5)); }, {"GET", "/api/msg/stickers/packs/5", "", none}},
      {"InstallStickerPack", [&] { return InstallStickerPack(ctx, 5, true); },
       {"POST", "/api/msg/stickers/packs/5/install", "", none}},
      {"InstallStickerPack unset", [&] { return InstallStickerPack(ctx, 5, false); },
       {"DELETE", "/api/msg/stickers/packs/5/install", "", none}},
      {"ReorderStickerPacks", [&] { return ReorderStickerPacks(ctx, std::vector<std::uint64_t>{2, 1}); },
       {"PUT", "/api/msg/stickers/order", R"({"pack_ids":[2,1]})", js}},
      {"GetPrefs", [&] { return ok(GetPrefs(ctx)); }, {"GET", "/api/msg/prefs", "", none}},
      {"PutPrefs", [&] { return ok(PutPrefs(ctx, *prefs)); },
       {"PUT", "/api/msg/prefs", R"({"v":1,"recent_emoji":["a"],"hide_ip":false,"client":{"k":true}})", js}},
      {"Blocks", [&] { return ok(Blocks(ctx)); }, {"GET", "/api/msg/blocks", "", none}},
      {"Block", [&] { return Block(ctx, 3, "spam"); },
       {"POST", "/api/msg/blocks", R"({"reason":"spam","user_id":3})", js}},
      {"Unblock", [&] { return Unblock(ctx, 3); }, {"DELETE", "/api/msg/blocks/3", "", none}},
      {"Report", [&] { return Report(ctx, 0, 7, 0, "", ""); },
       {"POST", "/api/msg/reports", R"({"conversation_id":7,"message_id":0,"reason":"","text":"","user_id":0})", js}},
      {"DownloadAttachment", [&] { return ok(DownloadAttachment(ctx, 5, false)); },
       {"GET", "/api/msg/attachments/5", "", none}},
      {"DownloadAttachment preview", [&] { return ok(DownloadAttachment(ctx, 5, true)); },
       {"GET", "/api/msg/attachments/5/preview", "", none}},
      {"DownloadLinkPreviewImage", [&] { return ok(DownloadLinkPreviewImage(ctx, "k y/z")); },
       {"GET", "/api/msg/link-previews/k%20y%2Fz/image", "", none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's log keeps growing over the cases, so each one is measured from its own starting
    // count. Exactly one more entry is allowed: a retry or a helper request would fail the case.
    const size_t before = srv.Requests().size();
    auto st = c.call();
    // An ASSERT ends the whole test and not just this case, so the cases after a failed call do
    // not run. SCOPED_TRACE names the one that failed.
    ASSERT_TRUE(st) << st.error().message();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    std::optional<std::string> ctype;
    // Has is asked first, so that a missing header stays unset and does not turn into an empty
    // string, which would no longer equal none.
    if (r.header.Has("Content-Type")) ctype = r.header.Get("Content-Type");
    // The extra parentheses are needed: the preprocessor does not group by braces and would take
    // the commas inside Sent{...} as separators of macro arguments.
    EXPECT_EQ((Sent{r.method, r.target, r.body, ctype}), c.want);
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer L1");
  }
}

// Covers the way back: a decoded record, a binary download with its type, and a reply whose HTTP
// status is 200 but whose own status is false.
TEST_F(MessengerClient, RepliesDecodeAndDownloadsCarryTheirType) {
  // "extra" is not a field of the record. It must not fail the decoding, and it is gone when the
  // record is written again below.
  srv.Reply("GET", "/api/msg/unread", 200, R"({"status":true,"unread":5,"conversations":2,"extra":1})");
  auto u = Unread(ctx);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(json::Marshal(*u), R"({"status":true,"unread":5,"conversations":2})");
  auto d = DownloadAttachment(ctx, 8, true);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->body, "bytes of /api/msg/attachments/8/preview");
  EXPECT_EQ(d->contentType, "image/png");

  // A refusal is an error and no reply; FriendlyError gives the server's text.
  srv.Reply("POST", "/api/msg/conversations/join/x", 200, R"({"status":false,"message":" invite expired "})");
  // The server's text arrives with spaces around it, as " invite expired ". The error holds it
  // trimmed behind the "velkapi error: " prefix, and FriendlyError takes that prefix off again.
  auto j = JoinByInvite(ctx, "x");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "velkapi error: invite expired");
  EXPECT_EQ(FriendlyError(j.error()), "invite expired");
}

// FriendlyError keeps what follows the first "velkapi error:" and trims it, so a text that holds
// the marker twice keeps the second one. An error without the marker is shown whole, and a null
// error gives an empty string.
TEST(MessengerFriendlyError, Texts) {
  const Error refusal("velkapi error: нет доступа");
  const Error middle("send: velkapi error:  slow down \n");
  const Error other("GET http://h/api/msg/unread http 500: boom");
  const Error twice("x velkapi error: a velkapi error: b");
  EXPECT_EQ(FriendlyError(refusal), "нет доступа");
  EXPECT_EQ(FriendlyError(middle), "slow down");
  EXPECT_EQ(FriendlyError(other), "GET http://h/api/msg/unread http 500: boom");
  EXPECT_EQ(FriendlyError(twice), "a velkapi error: b");
  EXPECT_EQ(FriendlyError(nullptr), "");
}

// Python's urllib.parse for every byte value and for UTF-8 text.
TEST(MessengerEscaping, AgreesWithPythonUrllib) {
  std::vector<std::string> inputs;
  // The constructor with a count builds a string of length one even for byte 0, which a C string
  // could not carry.
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  for (const char* t : {"привет мир", "a/b?c=d&e", "日本語 テキスト", "😀+~_.-:@$", "x y\tz;,"}) inputs.emplace_back(t);
  // The inputs travel as hex, one per line. Raw bytes would not survive the line splitting in the
  // script, since newline and carriage return are among the inputs, and single bytes from 0x80 up
  // are not valid UTF-8.
  std::string hex;
  for (const auto& in : inputs) {
    // The loop variable is unsigned on purpose: where char is signed, byte 0xff would widen to -1
    // and print as ffffffff instead of ff.
    for (unsigned char c : in) hex += Sprintf("%02x", static_cast<int>(c));
    hex += '\n';
  }
  proc::Command py;
  py.path = "/usr/bin/python3";
  // For each input the script prints the query form and the path segment form with a space between
  // them. Neither form can contain a space itself, because one writes it as + and the other as
  // %20, so cutting at the first space is enough.
  py.args = {"-c",
             "import sys, urllib.parse as u\n"
             "for line in sys.stdin.read().splitlines():\n"
             "    b = bytes.fromhex(line)\n"
             "    print(u.quote_plus(b, safe=''), u.quote(b, safe=':@&=+$'))\n"};
  py.stdinMode = proc::Input::Bytes;
  py.stdinData = hex;
  py.stdoutMode = proc::Output::Capture;
  py.stderrMode = proc::Output::Capture;
  auto r = proc::Run(Context::Background(), py);
  ASSERT_TRUE(r) << r.error().message();
  // The newline after the last result is removed first; otherwise Split would add an empty entry
  // and the count would be one more than the inputs.
  auto lines = strings::Split(std::string(strings::TrimRight(r->stdoutData, "\n")), "\n");
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto [plus, segment, found] = strings::Cut(lines[i], " ");
    ASSERT_TRUE(found);
    SCOPED_TRACE(lines[i]);
    // The whole query is compared, including the question mark and the key. None of the inputs is
    // empty, which matters because q leaves out keys with an empty value.
    EXPECT_EQ(q({{"k", inputs[i]}}), "?k=" + std::string(plus));
    // A segment of only dots is escaped, where urllib leaves it to climb.
    EXPECT_EQ(escapeSegment(inputs[i]), segment == "." ? "%2E" : segment == ".." ? "%2E%2E" : std::string(segment));
  }
  // With no pairs, or only empty values, not even the question mark remains. In the mixed case the
  // keys come out sorted, a space in a key becomes +, and the empty c disappears.
  EXPECT_EQ(q({}), "");
  EXPECT_EQ(q({{"b", ""}, {"a", ""}}), "");
  EXPECT_EQ(q({{"b", "2"}, {"a b", "1"}, {"c", ""}}), "?a+b=1&b=2");
}

// Uploads the same file with a kind, without one and as an avatar, plus bytes from memory, then
// compares what the server received with a table in the order of the calls.
TEST_F(MessengerClient, UploadFormsAsTheServerParsesThem) {
  srv.Reply("POST", "/api/msg/attachments", 200, R"({"status":true,"attachment":{"id":4,"kind":1,"mime":"x","size":3,"url":"/a","scan_status":0}})");
  srv.Reply("POST", "/api/msg/conversations/7/avatar", 200, R"({"status":true,"avatar_url":"/av"})");
  std::string content;
  // Because 7 and 256 share no factor, the pattern runs through all 256 byte values, including
  // zero, CR and LF, and repeats. Any text conversion or cut at a zero byte on the way would show
  // up.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 % 256);
  // The directory must not reach the server and the space must survive: the expected file name is
  // "photo 1.png".
  const std::string path = tmp.Write("dir/photo 1.png", content);

  auto a = UploadFile(ctx, path, "image");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->attachment);
  EXPECT_EQ(a->attachment->id, 4u);
  auto b = UploadFile(ctx, path, "");
  ASSERT_TRUE(b) << b.error().message();
  // The length is given because the literal holds a zero byte at which the string would otherwise
  // end after "GIF". The eight bytes end in CR, LF and two dashes, the same sequence that starts a
  // multipart delimiter.
  auto c = UploadBytes(ctx, "clip.gif", std::string("GIF\0\r\n--", 8), "gif");
  ASSERT_TRUE(c) << c.error().message();
  auto av = UploadConversationAvatar(ctx, 7, path);
  ASSERT_TRUE(av) << av.error().message();
  // The avatar reply comes out with sorted keys, so avatar_url is first although the server sent
  // status first.
  EXPECT_EQ(json::Marshal(*av), R"({"avatar_url":"/av","status":true})");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  struct Want {
    // Unset means that the form must have no kind part at all, as for an empty kind argument and
    // for avatars.
    std::optional<std::string> kind;
    std::string filename;
    std::string content;
  };
  const std::vector<Want> want = {{"image", "photo 1.png", content},
                                  {std::nullopt, "photo 1.png", content},
                                  {"gif", "clip.gif", std::string("GIF\0\r\n--", 8)},
                                  {std::nullopt, "photo 1.png", content}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(reqs[i].path);
    EXPECT_TRUE(reqs[i].header.Get("Content-Type").starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(reqs[i].header.Get("Content-Length"), std::to_string(reqs[i].body.size()));
    auto parts = parseForm(reqs[i]);
    // The kind part precedes the file, so the file is part 1 when there is a kind and part 0 when
    // there is none. The same number gives the expected count, file + 1, and that is asserted
    // before any part is indexed.
    const size_t file = want[i].kind ? 1 : 0;
    ASSERT_EQ(parts.size(), file + 1);
    if (want[i].kind) {
      EXPECT_EQ(parts[0].name, "kind");
      EXPECT_FALSE(parts[0].filename);
      EXPECT_EQ(parts[0].data, bytesOf(*want[i].kind));
    }
    EXPECT_EQ(parts[file].name, "file");
    EXPECT_EQ(parts[file].filename, want[i].filename);
    EXPECT_EQ(parts[file].type, "application/octet-stream");
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both contents on a mismatch, and
    // three of them are 300000 bytes long.
    EXPECT_TRUE(parts[file].data == bytesOf(want[i].content)) << "content differs";
  }
}

TEST_F(MessengerClient, FilesOverTheLimitOrMissingAreRefusedBeforeAnyRequest) {
  const std::string big = tmp / "big.bin";
  const std::string avatar = tmp / "avatar.png";
  // truncate lengthens the one-byte file to one byte past the limit, 67108865 here, so the test
  // need not build and write that much content itself.
  ASSERT_EQ(::truncate(tmp.Write("big.bin", "x").c_str(), kUploadFileLimit + 1), 0);
  ASSERT_EQ(::truncate(tmp.Write("avatar.png", "x").c_str(), kAvatarLimit + 1), 0);
  // At the limit exactly, an avatar still goes.
  const std::string edge = tmp.Write("edge.png", "");
  ASSERT_EQ(::truncate(edge.c_str(), kAvatarLimit), 0);

  auto f = UploadFile(ctx, big, "file");
  ASSERT_FALSE(f);
  // The message names the file without its directory and gives the limit twice, as 64 MiB and as
  // 64 * 1024 * 1024 = 67108864 bytes.
  EXPECT_EQ(f.error().message(), "файл big.bin больше предела загрузки в 64 МиБ (67108864 байт)");
  auto a = UploadConversationAvatar(ctx, 7, avatar);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "файл avatar.png больше предела загрузки в 8 МиБ (8388608 байт)");

  auto missing = UploadFile(ctx, tmp / "nope.png", "");
  ASSERT_FALSE(missing);
  // The two uploads word a missing file differently: UploadFile puts its own prefix before the
  // system's text, and the avatar upload returns that text alone.
  EXPECT_EQ(missing.error().message(), "открыть файл: open " + tmp / "nope.png" + ": no such file or directory");
  auto missingAvatar = UploadConversationAvatar(ctx, 7, tmp / "nope.png");
  ASSERT_FALSE(missingAvatar);
  EXPECT_EQ(missingAvatar.error().message(), "open " + tmp / "nope.png" + ": no such file or directory");
  // Still zero after four refused calls, so both the size and the existence of a file are checked
  // before anything is sent.
  EXPECT_EQ(srv.Requests().size(), 0u);

  srv.Reply("POST", "/api/msg/conversations/7/avatar", 200, R"({"status":true})");
  auto e = UploadConversationAvatar(ctx, 7, edge);
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(srv.Requests().size(), 1u);
  // The body is larger than the limit because the form's delimiters and headers come on top of the
  // file. The limit applies to the file, not to the request.
  EXPECT_GT(srv.Requests()[0].body.size(), static_cast<size_t>(kAvatarLimit));

  // Bytes given in memory are sent whole, whatever their length.
  srv.Reply("POST", "/api/msg/attachments", 200, R"({"status":true})");
  // 8388611 bytes, three more than an avatar file may have.
  const std::string large(static_cast<size_t>(kAvatarLimit) + 3, 'z');
  auto u = UploadBytes(ctx, "big.txt", large, "");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_GT(srv.Requests().back().body.size(), large.size());
}

}  // namespace
}  // namespace kx::velkapi::messenger
