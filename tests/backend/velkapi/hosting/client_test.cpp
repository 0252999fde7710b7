// The hosting client against loopback fakes of the maker's API: every
// operation's method, path, query and body as one table, escaping next to
// python's urllib, the query edge cases, and the streaming upload (its
// refusals, and a 1 GiB body parsed by busboy with flat memory).
#include "backend/velkapi/hosting/client.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>

#include "backend/velkapi/hosting/hosting_fake.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/strings.h"
#include "platform/proc/process.h"

namespace kx::velkapi::hosting {
namespace {

using namespace kx::strings;

class HostingClient : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
    srv.HandlePrefix("", "/", [](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"status":true,"n":[1,"x"]})");
    });
  }
  kx::testing::HttpRequest Last() {
    auto r = srv.Requests();
    return r.empty() ? kx::testing::HttpRequest{} : r.back();
  }
  Context ctx = Context::Background();
};

std::string python(const std::string& expr, const std::string& arg) {
  proc::Command cmd;
  cmd.path = "/usr/bin/python3";
  cmd.args = {"-c", "import sys; from urllib.parse import quote, quote_plus; sys.stdout.write(" + expr + ")", arg};
  cmd.stdoutMode = proc::Output::Capture;
  auto r = proc::Run(Context::Background(), cmd);
  return r ? r->stdoutData : "python failed";
}

TEST_F(HostingClient, EveryOperationAsTheTablesSay) {
  const Object obj{{"a", 1}, {"b", "x"}};
  struct Case {
    std::string name;
    std::function<Reply()> call;
    std::string method, target, body;  // body "" with a method other than GET: no body at all
  };
  const std::vector<Case> cases = {
      {"Catalog", [&] { return Catalog(ctx); }, "GET", "/api/hosting/catalog", ""},
      {"Availability", [&] { return Availability(ctx); }, "GET", "/api/hosting/availability", ""},
      {"Price", [&] { return Price(ctx, obj); }, "POST", "/api/hosting/price", R"({"a":1,"b":"x"})"},
      {"Price without object", [&] { return Price(ctx, std::nullopt); }, "POST", "/api/hosting/price", "null"},
      {"LoaderVersions", [&] { return LoaderVersions(ctx, "fabric", "1.20.1"); }, "GET",
       "/api/hosting/cores/fabric/loader-versions?mc=1.20.1", ""},
      {"CreateOrder", [&] { return CreateOrder(ctx, obj); }, "POST", "/api/hosting/orders", R"({"a":1,"b":"x"})"},
      {"PayOrder", [&] { return PayOrder(ctx, "o1"); }, "POST", "/api/hosting/orders/o1/pay", ""},
      {"Order", [&] { return Order(ctx, "o1"); }, "GET", "/api/hosting/orders/o1", ""},
      {"CancelOrder", [&] { return CancelOrder(ctx, "o1"); }, "POST", "/api/hosting/orders/o1/cancel", ""},
      {"Orders", [&] { return Orders(ctx); }, "GET", "/api/hosting/orders", ""},
      {"RenewSubscription", [&] { return RenewSubscription(ctx, 42, 3, " SPRING "); }, "POST",
       "/api/hosting/subscriptions/42/renew", R"({"months":3,"promo_code":"SPRING"})"},
      {"RenewSubscription blank promo", [&] { return RenewSubscription(ctx, 42, 1, "  "); }, "POST",
       "/api/hosting/subscriptions/42/renew", R"({"months":1})"},
      {"AccessOffer", [&] { return AccessOffer(ctx, "a1"); }, "GET", "/api/hosting/access/a1", ""},
      {"AccessBuy", [&] { return AccessBuy(ctx, "a1", "Steve"); }, "POST", "/api/hosting/access/a1/buy",
       R"({"nick":"Steve"})"},
      {"Servers", [&] { return Servers(ctx); }, "GET", "/api/hosting/servers", ""},
      {"Server", [&] { return Server(ctx, "u1"); }, "GET", "/api/hosting/servers/u1", ""},
      {"Resources", [&] { return Resources(ctx, "u1"); }, "GET", "/api/hosting/servers/u1/resources", ""},
      {"Status", [&] { return Status(ctx, "u1"); }, "GET", "/api/hosting/servers/u1/status", ""},
      {"Metrics", [&] { return Metrics(ctx, "u1"); }, "GET", "/api/hosting/servers/u1/metrics", ""},
      {"Power", [&] { return Power(ctx, "u1", "start"); }, "POST", "/api/hosting/servers/u1/power",
       R"({"action":"start"})"},
      {"Command", [&] { return Command(ctx, "u1", " say hi "); }, "POST", "/api/hosting/servers/u1/command",
       R"({"command":" say hi "})"},
      {"Console", [&] { return Console(ctx, "u1"); }, "GET", "/api/hosting/servers/u1/console", ""},
      {"Reinstall", [&] { return Reinstall(ctx, "u1", obj); }, "POST", "/api/hosting/servers/u1/reinstall",
       R"({"a":1,"b":"x"})"},
      {"Reinstall without object", [&] { return Reinstall(ctx, "u1", std::nullopt); }, "POST",
       "/api/hosting/servers/u1/reinstall", "{}"},
      {"Settings", [&] { return Settings(ctx, "u1"); }, "GET", "/api/hosting/servers/u1/settings", ""},
      {"UpdateSettings", [&] { return UpdateSettings(ctx, "u1", obj); }, "PUT", "/api/hosting/servers/u1/settings",
       R"({"values":{"a":1,"b":"x"}})"},
      {"Backups", [&] { return Backups(ctx, "u1"); }, "GET", "/api/hosting/servers/u1/backups", ""},
      {"CreateBackup", [&] { return CreateBackup(ctx, "u1", " nightly "); }, "POST",
       "/api/hosting/servers/u1/backups", R"({"name":"nightly"})"},
      {"BackupLink", [&] { return BackupLink(ctx, "u1", "b1"); }, "POST",
       "/api/hosting/servers/u1/backups/b1/download", ""},
      {"ServerIcon", [&] { return ServerIcon(ctx, "u1", "aWNvbg=="); }, "POST", "/api/hosting/servers/u1/icon",
       R"({"icon_base64":"aWNvbg=="})"},
      {"ServerIconGet", [&] { return ServerIconGet(ctx, "u1"); }, "GET", "/api/hosting/servers/u1/icon", ""},
      {"FilesList", [&] { return FilesList(ctx, "u1", "/plugins"); }, "GET",
       "/api/hosting/servers/u1/files?directory=%2Fplugins", ""},
      {"FileContents", [&] { return FileContents(ctx, "u1", "/server.properties"); }, "GET",
       "/api/hosting/servers/u1/files-contents?file=%2Fserver.properties", ""},
      {"FileWrite", [&] { return FileWrite(ctx, "u1", "/a.txt", "x=1\n"); }, "POST",
       "/api/hosting/servers/u1/files-write", R"({"content":"x=1\n","file":"/a.txt"})"},
      {"FileOps", [&] { return FileOps(ctx, "u1", obj); }, "POST", "/api/hosting/servers/u1/files-ops",
       R"({"a":1,"b":"x"})"},
      {"FileLink", [&] { return FileLink(ctx, "u1", "upload", ""); }, "GET",
       "/api/hosting/servers/u1/files-link?mode=upload", ""},
      {"FilePull", [&] { return FilePull(ctx, "u1", obj); }, "POST", "/api/hosting/servers/u1/files-pull",
       R"({"a":1,"b":"x"})"},
      {"FileSearch", [&] { return FileSearch(ctx, "u1", "/", "a b"); }, "GET",
       "/api/hosting/servers/u1/files-search?directory=%2F&query=a+b", ""},
      {"DomainCheck", [&] { return DomainCheck(ctx, "my.host"); }, "GET", "/api/hosting/domain-check?name=my.host",
       ""},
      {"DomainSet", [&] { return DomainSet(ctx, "u1", "play"); }, "POST", "/api/hosting/servers/u1/domain",
       R"({"name":"play"})"},
      {"DomainRelease", [&] { return DomainRelease(ctx, "u1"); }, "DELETE", "/api/hosting/servers/u1/domain", ""},
      {"CustomDomainCheck", [&] { return CustomDomainCheck(ctx, "u1", "mc.example.org"); }, "GET",
       "/api/hosting/servers/u1/custom-domain?host=mc.example.org", ""},
      {"CustomDomainSet", [&] { return CustomDomainSet(ctx, "u1", "mc.example.org"); }, "POST",
       "/api/hosting/servers/u1/custom-domain", R"({"host":"mc.example.org"})"},
      {"CustomDomainDelete", [&] { return CustomDomainDelete(ctx, "u1"); }, "DELETE",
       "/api/hosting/servers/u1/custom-domain", ""},
      {"Whitelist", [&] { return Whitelist(ctx, "u1"); }, "GET", "/api/hosting/servers/u1/whitelist", ""},
      {"WhitelistAdd", [&] { return WhitelistAdd(ctx, "u1", "Alex"); }, "POST", "/api/hosting/servers/u1/whitelist",
       R"({"name":"Alex"})"},
      {"WhitelistRemove", [&] { return WhitelistRemove(ctx, "u1", "Alex B"); }, "DELETE",
       "/api/hosting/servers/u1/whitelist?name=Alex+B", ""},
      {"ModpackTargets", [&] { return ModpackTargets(ctx, "m1"); }, "GET", "/api/hosting/modpack-targets/m1", ""},
      {"PinModpack", [&] { return PinModpack(ctx, "u1", "m1"); }, "POST", "/api/hosting/servers/u1/modpack",
       R"({"modpack_uuid":"m1"})"},
      {"UnpinModpack", [&] { return UnpinModpack(ctx, "u1"); }, "DELETE", "/api/hosting/servers/u1/modpack", ""},
      {"ModpackSync", [&] { return ModpackSync(ctx, "u1", true); }, "POST", "/api/hosting/servers/u1/modpack-sync",
       R"({"restart":true})"},
      {"Listing", [&] { return Listing(ctx, "u1"); }, "GET", "/api/hosting/servers/u1/listing", ""},
      {"ListingPublish", [&] { return ListingPublish(ctx, "u1", obj); }, "POST", "/api/hosting/servers/u1/listing",
       R"({"a":1,"b":"x"})"},
      {"ListingDelete", [&] { return ListingDelete(ctx, "u1"); }, "DELETE", "/api/hosting/servers/u1/listing", ""},
      {"ListingImage", [&] { return ListingImage(ctx, "u1", "banner", "aW1n"); }, "POST",
       "/api/hosting/servers/u1/listing-image", R"({"image_base64":"aW1n","type":"banner"})"},
      {"ContentCatalog", [&] { return ContentCatalog(ctx, {{"type", "map"}, {"q", "sky"}}); }, "GET",
       "/content/catalog?q=sky&type=map", ""},
      {"ContentDetail", [&] { return ContentDetail(ctx, "map", "7"); }, "GET", "/content/item/map/7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), R"({"n":[1,"x"],"status":true})") << "the reply passes unchanged";
    auto req = Last();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header.Get("Content-Type"), c.body.empty() ? "" : "application/json");
    const bool isPublic = HasPrefix(c.target, "/content/");
    EXPECT_EQ(req.header.Get("Authorization"), isPublic ? "" : "Bearer L1");
    EXPECT_FALSE(req.header.Get("X-Device-Id").empty());
  }
}

TEST_F(HostingClient, EscapingMatchesPythonAndQueriesFollowTheirRules) {
  const std::string uuid = "a/b c";
  const std::string dir = "my dir/x";
  ASSERT_TRUE(FilesList(ctx, uuid, dir));
  EXPECT_EQ(Last().target, "/api/hosting/servers/" + python("quote(sys.argv[1], safe='')", uuid) +
                               "/files?directory=" + python("quote_plus(sys.argv[1])", dir));
  EXPECT_EQ(Last().target, "/api/hosting/servers/a%2Fb%20c/files?directory=my+dir%2Fx");

  struct Case {
    std::string name;
    std::function<Reply()> call;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"link to upload, no file", [&] { return FileLink(ctx, "u1", "upload", ""); },
       "/api/hosting/servers/u1/files-link?mode=upload"},
      {"link to a file, no mode", [&] { return FileLink(ctx, "u1", "", "/w orld/a.txt"); },
       "/api/hosting/servers/u1/files-link?file=%2Fw+orld%2Fa.txt"},
      {"link with both: file first", [&] { return FileLink(ctx, "u1", "download", "/a"); },
       "/api/hosting/servers/u1/files-link?file=%2Fa&mode=download"},
      // The client asks ".../files-link?"; the URL layer sends an empty
      // query without its question mark.
      {"link with neither", [&] { return FileLink(ctx, "u1", "", ""); }, "/api/hosting/servers/u1/files-link"},
      {"loader versions without a game version", [&] { return LoaderVersions(ctx, "paper", ""); },
       "/api/hosting/cores/paper/loader-versions?mc="},
      {"catalog: an empty filter is left out", [&] { return ContentCatalog(ctx, {{"q", ""}, {"type", "mod"}}); },
       "/content/catalog?type=mod"},
      {"catalog: no usable filter", [&] { return ContentCatalog(ctx, {{"q", ""}}); }, "/content/catalog"},
      {"empty uuid: an empty segment", [&] { return Resources(ctx, ""); }, "/api/hosting/servers//resources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call());
    EXPECT_EQ(Last().target, c.target);
  }
}

TEST_F(HostingClient, ErrorsOfTheTransportComeBackUnchanged) {
  srv.Reply("GET", "/api/hosting/servers/u1/status", 404, "  gone  ");
  auto r = Status(ctx, "u1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + srv.url("/api/hosting/servers/u1/status") + " http 404: gone");
  srv.Reply("POST", "/api/hosting/servers/u1/power", 200, R"({"status":false,"message":"занято"})");
  EXPECT_EQ(Power(ctx, "u1", "stop").error().message(), "velkapi error: занято");
  srv.Reply("GET", "/content/item/a/b", 200, R"({"ok":true})");
  ASSERT_TRUE(velkapi::auth::Session{}.SaveSplit());
  ASSERT_TRUE(velkapi::auth::Session{}.Save());
  EXPECT_TRUE(ContentDetail(ctx, "a", "b")) << "the public read needs no sign-in";
  EXPECT_EQ(Catalog(ctx).error().message(), "empty launcher bearer token (not authorized)");
}

TEST_F(HostingClient, UploadRefusals) {
  struct Case {
    std::string name;
    int status;
    std::string type, body, want;
  };
  const std::vector<Case> cases = {
      {"413 with a JSON error", 413, "application/json", R"({"error":"файл слишком большой"})",
       "файл слишком большой"},
      {"500 with HTML", 500, "text/html", "<html><body>Internal</body></html>", "загрузка не удалась (HTTP 500)"},
      {"400 with an empty error", 400, "application/json", R"({"error":""})", "загрузка не удалась (HTTP 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.Handle("POST", "/api/hosting/servers/u1/files-upload",
               [&](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
                 w.Header().Set("Content-Type", c.type);
                 w.WriteHeader(c.status);
                 w.Write(c.body);
               });
    std::string data = "abc";
    auto st = UploadFile(ctx, "u1", "/", "a.zip", [&](char* buf, size_t cap) -> Result<size_t> {
      size_t n = std::min(cap, data.size());
      std::memcpy(buf, data.data(), n);
      data.erase(0, n);
      return n;
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  auto req = Last();
  EXPECT_EQ(req.target, "/api/hosting/servers/u1/files-upload?directory=%2F");
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer L1");
  EXPECT_EQ(req.header.Get("X-Device-Id"), "") << "no client headers on the upload";

  SelectEndpoint(kx::testing::RefusedURL());
  auto st = UploadFile(ctx, "u1", "/", "a.zip", [](char*, size_t) -> Result<size_t> { return size_t{0}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().message(), "загрузка не удалась: ")) << st.error().message();
}

std::int64_t rssKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (HasPrefix(line, key)) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

TEST_F(HostingClient, UploadOfOneGiBIsStreamedChunkedAndParsedWhole) {
  testing::HostingFake fake;
  ASSERT_GT(fake.port(), 0);
  SelectEndpoint(fake.url());
  constexpr std::int64_t kSize = std::int64_t{1} << 30;
  // A generated stream: every byte is produced as it is pulled, so the
  // only memory the upload can take is its own.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::int64_t produced = 0;
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  const std::int64_t rssBefore = rssKiB("VmRSS:");
  std::int64_t rssPeak = rssBefore;
  auto st = UploadFile(ctx, "u1", "/big dir", "big.bin", [&](char* buf, size_t cap) -> Result<size_t> {
    size_t n = static_cast<size_t>(std::min<std::int64_t>(cap, kSize - produced)) & ~size_t{7};
    if (kSize - produced < 8) n = static_cast<size_t>(kSize - produced);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(buf + i, &state, 8);
    }
    EVP_DigestUpdate(sha, buf, n);
    produced += static_cast<std::int64_t>(n);
    if ((produced & ((64 << 20) - 1)) < static_cast<std::int64_t>(n)) rssPeak = std::max(rssPeak, rssKiB("VmRSS:"));
    return n;
  });
  ASSERT_TRUE(st) << st.error().message();
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(sha, md, &len);
  EVP_MD_CTX_free(sha);
  static const char* hex = "0123456789abcdef";
  std::string want;
  for (unsigned i = 0; i < len; ++i) want += {hex[md[i] >> 4], hex[md[i] & 15]};

  auto uploads = fake.Entries("upload");
  ASSERT_EQ(uploads.size(), 1u);
  const auto& u = uploads[0];
  EXPECT_EQ(u["query"], "directory=%2Fbig+dir");
  EXPECT_EQ(u["headers"].value("transfer-encoding", ""), "chunked");
  EXPECT_FALSE(u["headers"].contains("content-length"));
  EXPECT_EQ(u["headers"].value("authorization", ""), "Bearer L1");
  ASSERT_EQ(u["files"].size(), 1u);
  EXPECT_EQ(u["files"][0]["field"], "file");
  EXPECT_EQ(u["files"][0]["filename"], "big.bin");
  EXPECT_EQ(u["files"][0]["mime"], "application/octet-stream");
  EXPECT_EQ(u["files"][0]["size"], kSize);
  EXPECT_EQ(u["files"][0]["sha256"], want);
  EXPECT_LT(rssPeak - rssBefore, 64 * 1024) << "RSS grew by " << (rssPeak - rssBefore) << " KiB";
}

}  // namespace
}  // namespace kx::velkapi::hosting
