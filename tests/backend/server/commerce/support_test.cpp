// The support service against a loopback fake of the maker's API: the
// friendly error rule with the envelope prefix, message paging, the
// multipart body as python3-multipart reads it, data URIs, the attachment
// limit, the file dialogs faked, local file checks and saving.
#include "backend/server/support/service.h"

#include <sys/stat.h>

#include "backend/server/commerce/fixture.h"
#include "core/base64.h"
#include "core/strings.h"
#include "support/tempdir.h"

namespace kx::server::support {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;

// The request's form as python3-multipart reads it.
json::Value ParsedForm(const HttpRequest& req) {
  kx::testing::TempDir dir;
  const std::string body = dir.Write("body.bin", req.body);
  const std::string out = kx::testing::ShellOutput("/usr/bin/python3 " + kx::testing::SourceDir() +
                                               "/tests/backend/velkapi/messenger/parse_form.py '" +
                                               req.header.Get("Content-Type") + "' < " + body);
  return json::Parse<json::Value>(out).value_or(json::Value());
}

// A part's bytes as the parser printed them.
std::string Data(const json::Value& part) {
  return base64::Decode(part["data"].get<std::string>(), base64::Encoding::Std).value_or("<bad base64>");
}

class SupportService : public testing::CommerceFixture {
 protected:
  void SetUp() override {
    CommerceFixture::SetUp();
    Dialogs d;
    d.openFiles = [this](const webview::DialogOptions& o) -> Result<std::vector<std::string>> {
      openOpts.push_back(o);
      return picked;
    };
    d.saveFile = [this](const webview::DialogOptions& o) -> Result<std::string> {
      saveOpts.push_back(o);
      return savePath;
    };
    svc = std::make_unique<Service>(d);
    srv.HandlePrefix("", "/api/support", [](const HttpRequest&, HttpResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"status":true})");
    });
  }
  // The attachment id served with body and, when given, the raw
  // Content-Type header value.
  void Attachment(int id, std::string body, std::optional<std::string> contentType) {
    srv.Handle("GET", "/api/support/attachments/" + std::to_string(id),
               [body = std::move(body), contentType](const HttpRequest&, HttpResponseWriter& w) {
                 std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
                 if (contentType) head += "Content-Type: " + *contentType + "\r\n";
                 w.WriteRaw(head + "\r\n" + body);
               });
  }

  std::unique_ptr<Service> svc;
  std::vector<std::string> picked;
  std::string savePath;
  std::vector<webview::DialogOptions> openOpts, saveOpts;
};

TEST_F(SupportService, FriendlyErrorRule) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"(POST u http 400: {"message":"файл \"a\" велик"})", R"(файл "a" велик)"},
      {R"(x {"message":"keep \n and \u0041"})", R"(keep \n and \u0041)"},
      {"velkapi error:   Обращение закрыто  ", "Обращение закрыто"},
      {R"(velkapi error: {"message":""})", R"({"message":""})"},
      {"velkapi error:", "velkapi error:"},
      {"velkapi error:   ", "velkapi error:   "},
      {"  padded  ", "padded"},
      {"GET http://h/api/support/attachments/1 http 404", "GET http://h/api/support/attachments/1 http 404"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyErr(Error(c.in)).message(), c.want) << c.in;
  const Error same("unchanged");
  EXPECT_TRUE(friendlyErr(same).same(same));
}

TEST_F(SupportService, MessagePages) {
  struct Case {
    std::uint64_t before;
    std::int64_t limit;
    std::string target;
  };
  const std::vector<Case> cases = {
      {0, 0, "/api/support/messages?limit=50"},
      {120, 20, "/api/support/messages?limit=20&before_id=120"},
      {0, -3, "/api/support/messages?limit=50"},
      {0, 80, "/api/support/messages?limit=80"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(svc->ListMessages(c.before, c.limit));
    EXPECT_EQ(Last().target, c.target);
  }
  ASSERT_TRUE(svc->MarkRead(0));
  EXPECT_EQ(Last().target, "/api/support/read");
  EXPECT_EQ(Last().body, R"({"last_message_id":0})");
  ASSERT_TRUE(svc->GetThread());
  EXPECT_EQ(Last().target, "/api/support/thread");

  srv.Reply("GET", "/api/support/thread", 200,
            R"({"status":true,"thread":{"id":1}})");
  srv.HandlePrefix("GET", "/api/support/messages", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Write(R"({"status":true,"messages":[{"id":2,"sender":"user","body":"hi"},{"id":3,"sender":"admin","admin_name":"Ann"}]})");
  });
  auto page = svc->ListMessages(0, 0);
  ASSERT_TRUE(page);
  const std::string out = json::Marshal(*page);
  EXPECT_NE(out.find(R"({"id":2,"sender":"user","body":"hi","created_at":0,"attachments":null})"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("sender":"admin","admin_name":"Ann")"), std::string::npos) << out;
}

TEST_F(SupportService, MultipartBodyAsPythonReadsIt) {
  const std::string a = tmp.Write("logs/latest.log", "line 1\nline 2\n");
  const std::string b = tmp.Write("shots/we\"ird\\name.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  ASSERT_TRUE(svc->SendMessage("  Игра падает  ", {a, b}));
  const HttpRequest req = Last();
  EXPECT_EQ(req.target, "/api/support/messages");
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer L1");
  auto parts = ParsedForm(req);
  ASSERT_EQ(parts.size(), 3u) << parts.dump();
  EXPECT_EQ(parts[0]["name"], "text");
  EXPECT_TRUE(parts[0]["filename"].is_null());
  EXPECT_EQ(Data(parts[0]), "Игра падает");
  EXPECT_EQ(parts[1]["name"], "files");
  EXPECT_EQ(parts[1]["filename"], "latest.log");
  EXPECT_EQ(parts[1]["type"], "application/octet-stream");
  EXPECT_EQ(Data(parts[1]), "line 1\nline 2\n");
  EXPECT_EQ(parts[2]["name"], "files");
  EXPECT_EQ(parts[2]["filename"], "we\"ird\\name.png");
  EXPECT_EQ(Data(parts[2]), std::string("\x89PNG\r\n\x1a\n\0\xff", 10));

  ASSERT_TRUE(svc->SendMessage("", {}));
  auto empty = ParsedForm(Last());
  ASSERT_EQ(empty.size(), 1u) << empty.dump();
  EXPECT_EQ(empty[0]["name"], "text");
  EXPECT_EQ(Data(empty[0]), "");

  const size_t before = srv.Requests().size();
  auto missing = svc->SendMessage("x", {a, tmp / "gone.txt"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("не удалось прочитать файл gone.txt: open "))
      << missing.error().message();
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST_F(SupportService, AttachmentsAsDataURIs) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "px";
  const std::string b64 = base64::Encode(png, base64::Encoding::Std);
  Attachment(1, png, "image/png");
  Attachment(2, png, std::nullopt);
  Attachment(3, png, "   ");
  Attachment(4, png, "text/plain; charset=utf-8");
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "data:image/png;base64," + b64},
      {2, "data:application/octet-stream;base64," + b64},
      {3, "data:application/octet-stream;base64," + b64},
      {4, "data:text/plain; charset=utf-8;base64," + b64},
  };
  for (const auto& [id, want] : cases) {
    auto r = svc->AttachmentDataURI(id);
    ASSERT_TRUE(r) << id << ": " << r.error().message();
    EXPECT_EQ(*r, want) << id;
  }
  srv.Reply("GET", "/api/support/attachments/99", 404, R"({"message":"not shown: no body in this error"})");
  auto missing = svc->AttachmentDataURI(99);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().ends_with("/api/support/attachments/99 http 404")) << missing.error().message();
}

TEST_F(SupportService, AttachmentOverTheLimitIsRefused) {
  Attachment(7, std::string(std::size_t{64} << 20, 'a') + "b", "application/zip");
  auto r = svc->AttachmentDataURI(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "вложение больше 64 МиБ");

  svc->Startup(Context::Background());
  savePath = tmp / "big.zip";
  auto saved = svc->SaveAttachment(7, "big.zip");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "вложение больше 64 МиБ");
  EXPECT_FALSE(*FileExists(savePath)) << "nothing written";
}

TEST_F(SupportService, DialogsNeedStartup) {
  auto pick = svc->PickAttachments();
  ASSERT_FALSE(pick);
  EXPECT_EQ(pick.error().message(), "service not started");
  auto save = svc->SaveAttachment(1, "a.txt");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message(), "service not started");
  EXPECT_TRUE(openOpts.empty());
  EXPECT_TRUE(saveOpts.empty());
}

TEST_F(SupportService, PickAndStat) {
  svc->Startup(Context::Background());
  picked = {"/1", "/2", "/3", "/4", "/5", "/6"};
  auto six = svc->PickAttachments();
  ASSERT_TRUE(six);
  EXPECT_EQ(*six, (std::vector<std::string>{"/1", "/2", "/3", "/4"}));
  ASSERT_EQ(openOpts.size(), 1u);
  EXPECT_EQ(openOpts[0].title, "Прикрепить файлы (фото, видео, логи)");
  ASSERT_EQ(openOpts[0].filters.size(), 3u);
  EXPECT_EQ(openOpts[0].filters[0].displayName, "Фото и видео");
  EXPECT_EQ(openOpts[0].filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp;*.gif;*.mp4;*.webm;*.mov");
  EXPECT_EQ(openOpts[0].filters[1].pattern, "*.txt;*.log;*.json;*.yml;*.yaml;*.toml;*.cfg;*.conf;*.properties");
  EXPECT_EQ(openOpts[0].filters[2].displayName, "Все файлы");
  EXPECT_EQ(openOpts[0].filters[2].pattern, "*.*");
  EXPECT_FALSE(openOpts[0].canCreateDirectories);
  EXPECT_FALSE(openOpts[0].showHiddenFiles);

  picked.clear();
  auto cancelled = svc->PickAttachments();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(json::Marshal(*cancelled), "[]");

  const std::string a = tmp.Write("a.txt", "12345");
  const std::string c = tmp.Write("c.log", "");
  auto stats = svc->StatFiles({a, c});
  ASSERT_TRUE(stats);
  EXPECT_EQ(json::Marshal(*stats),
            R"([{"path":")" + a + R"(","name":"a.txt","size":5},{"path":")" + c + R"(","name":"c.log","size":0}])");
  auto gap = svc->StatFiles({a, tmp / "dir/missing.png", c});
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), "файл недоступен: missing.png");
  auto none = svc->StatFiles({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SupportService, SaveAttachment) {
  svc->Startup(Context::Background());
  Attachment(5, "new contents", "text/plain");

  savePath = "  ";
  auto cancelled = svc->SaveAttachment(5, "  report.txt ");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  ASSERT_EQ(saveOpts.size(), 1u);
  EXPECT_EQ(saveOpts[0].title, "Сохранить файл");
  EXPECT_EQ(saveOpts[0].defaultFilename, "report.txt");
  EXPECT_TRUE(saveOpts[0].filters.empty());
  EXPECT_EQ(srv.Hits("/api/support/attachments/5"), 0) << "nothing downloaded after a cancel";

  savePath = tmp.Write("out/report.txt", "an older and much longer file that was here before");
  struct stat before {};
  ASSERT_EQ(::stat(savePath.c_str(), &before), 0);
  auto saved = svc->SaveAttachment(5, "report.txt");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, savePath);
  EXPECT_EQ(kx::testing::Slurp(savePath), "new contents");
  struct stat after {};
  ASSERT_EQ(::stat(savePath.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written beside the target and renamed over it";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(after.st_mode & 0777, 0644 & ~mask);

  savePath = tmp / "nowhere/sub/x.txt";
  EXPECT_FALSE(svc->SaveAttachment(5, "x.txt"));
}

}  // namespace
}  // namespace kx::server::support
