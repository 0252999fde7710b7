// The catalog's page methods of App, called through the page bindings
// against loopback catalog fakes: list paths and their escaping (python's
// urllib.parse as the oracle), the failover, the account read, images as
// base64, the upload refusal and the one-endpoint override of QA mode.
#include <gtest/gtest.h>

#include "app.h"
#include "backend/addons/config/endpoint.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/strings.h"
#include "platform/webview/bindings.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::launcher {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;

// Each test drives App through the bindings with JSON argument arrays, then checks the JSON result
// and the request that a fake recorded. Tests script their own routes on the two servers and may
// swap the endpoint list midway.
class ServerCatalogPage : public ::testing::Test {
 protected:
  void SetUp() override {
    AppDeps deps;
    // The lambda captures the fixture and hands over the current list when it is called, so a test
    // can reassign endpoints without building another App.
    deps.catalogEndpoints = [this] { return endpoints; };
    app = NewApp(deps);
    app->Bind(bindings);
    // The refused address comes first, so a call has to fail over before it reaches a. The other
    // server, b, shows whether the search went on after an answer.
    endpoints = {kx::testing::RefusedURL(), a.url(), b.url()};
    // The reply spells HasNext and Address with capitals. The lower-case keys expected later show
    // that decoding matches names regardless of case.
    a.HandlePrefix("GET", "/api/v1/", [](const HttpRequest&, HttpResponseWriter& w) {
      w.Write(R"({"pagination":{"currentPage":1,"HasNext":true},"servers":[{"id":4,"Address":"mc"}],"total":1})");
    });
  }
  Result<std::string> Call(std::string_view method, std::string_view args) {
    return bindings.Call("main", "App", method, args);
  }
  // With nothing recorded this returns a blank request, so a comparison fails cleanly instead of
  // calling back() on an empty vector.
  HttpRequest Last(const HttpServer& s) {
    auto r = s.Requests();
    return r.empty() ? HttpRequest{} : r.back();
  }

  // Members are destroyed in reverse order: the bindings and the App go before the endpoint list
  // and the servers they use.
  HttpServer a, b;
  std::vector<std::string> endpoints;
  std::unique_ptr<App> app;
  webview::Bindings bindings;
};

TEST_F(ServerCatalogPage, ServerListPaths) {
  testing::LogLines log;
  auto page = Call("GetServers", R"([1,["a","b"],""])");
  ASSERT_TRUE(page) << page.error().message();
  // Fields the fake left out come back as zero values, such as hasPrev false and totalPages 0,
  // while an absent modpack becomes null.
  EXPECT_EQ(*page,
            R"({"pagination":{"currentPage":1,"hasNext":true,"hasPrev":false,"totalPages":0},"servers":[{"id":4,)"
            R"("head_description":"","address":"mc","players_online":0,"max_players":0,"stars_count":0,)"
            R"("minecraft_types":{"name":""},"version":{"version":""},"motd":"","modpack":null}],"total":1})");
  // List items are joined by a bare comma, and an empty last argument still leaves its parametr
  // key in the query.
  EXPECT_EQ(Last(a).target, "/api/v1/page/1?limit=20&data=a,b&parametr=");
  EXPECT_EQ(Last(a).header.Get("User-Agent"), "KestrovaLauncher");
  EXPECT_EQ(Last(a).header.Get("Accept"), "application/json");
  EXPECT_FALSE(Last(a).header.Has("Authorization"));
  // One line for one hop: the refused address is logged, then a answers and b is left alone.
  EXPECT_EQ(log.Matching("— пробую следующий адрес").size(), 1u);
  EXPECT_EQ(b.Requests().size(), 0u);

  // The argument order differs from the URL order: "0" ends up last as modpack_id, and the page
  // number 2 moves into the path ahead of the search text.
  ASSERT_TRUE(Call("GetServersByCategory", R"([3,"0","1.20.1","two words",2,"top"])"));
  EXPECT_EQ(Last(a).target,
            "/api/v1/category/3/version/1.20.1/page/2/?limit=20&search=two+words&parametr=top&modpack_id=0");
}

TEST_F(ServerCatalogPage, ListErrorsAreFinalAtTheFirstAnswer) {
  // A 404 counts as an answer, so b's good reply must stay unused. The padding around the body
  // checks that the error text is trimmed.
  a.Reply("GET", "/api/v1/categories", 404, "  not here \n");
  b.Reply("GET", "/api/v1/categories", 200, R"({"categories":[]})");
  testing::LogLines log;
  auto r = Call("Getcategories", "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP 404: not here");
  EXPECT_EQ(b.Requests().size(), 0u);
  EXPECT_TRUE(log.WaitFor("Error get subcategories: HTTP 404: not here"));

  // A 200 that is not JSON fails as well and is logged under the same prefix, which brings the
  // count to two.
  a.Reply("GET", "/api/v1/categories", 200, "<html>");
  auto bad = Call("Getcategories", "[]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(log.Matching("Error get subcategories: ").size(), 2u);

  // An empty list has nothing to try, so the call must return its own error rather than an empty
  // page.
  endpoints = {};
  auto none = Call("GetServers", R"([1,[],""])");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "нет доступных адресов мониторинга");
}

// Values that would reach another route or break the query unescaped, each
// escaped as Go's path segment and query component; python is the oracle.
TEST_F(ServerCatalogPage, EscapingAgainstPython) {
  kx::testing::TempDir tmp;
  const std::vector<std::string> values = {"1.20.1", "a/b", "x?y=1", "a b", "p&q", "ö", "a,b", "50%", "~_.-", "$&+:=@;#"};
  ASSERT_TRUE(WriteFile(tmp / "v.json", json::Marshal(values)));
  // Each value yields a pair, the path form and then the query form: "a b" gives a%20b and a+b.
  // The shell's single quotes keep $ and & in the script literal.
  const std::string oracle = kx::testing::ShellOutput(
      "/usr/bin/python3 -c 'import json,sys,urllib.parse as u; v=json.load(open(sys.argv[1])); "
      "print(json.dumps([[u.quote(x, safe=\"$&+:=@\"), u.quote_plus(x, safe=\"\")] for x in v]))' " +
      (tmp / "v.json"));
  auto want = json::Parse<std::vector<std::vector<std::string>>>(oracle);
  ASSERT_TRUE(want) << oracle;
  ASSERT_EQ(want->size(), values.size());

  // This catch-all answers the routes outside /api/v1/ too, so the calls below get a JSON object
  // to decode.
  a.HandlePrefix("", "/", [](const HttpRequest&, HttpResponseWriter& w) { w.Write(R"({"ok":true})"); });
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    const std::string seg = (*want)[i][0], q = (*want)[i][1];
    // Marshalling the value keeps the argument array valid JSON whatever characters it holds.
    const std::string vj = json::Marshal(v);
    // The same value fills four arguments; only the version lands in the path and takes the
    // segment form, the other three take the query form.
    ASSERT_TRUE(Call("GetServersByCategory", "[3," + vj + "," + vj + "," + vj + ",1," + vj + "]")) << v;
    EXPECT_EQ(Last(a).target, "/api/v1/category/3/version/" + seg + "/page/1/?limit=20&search=" + q +
                                  "&parametr=" + q + "&modpack_id=" + q)
        << v;
    ASSERT_TRUE(Call("GetServers", "[1,[" + vj + "," + vj + "]," + vj + "]")) << v;
    // The separating comma stays bare while a comma inside an item is escaped, so "a,b" sent twice
    // reads a%2Cb,a%2Cb.
    EXPECT_EQ(Last(a).target, "/api/v1/page/1?limit=20&data=" + q + "," + q + "&parametr=" + q) << v;
    ASSERT_TRUE(Call("RequestGetServerDetail", "[" + vj + "]")) << v;
    EXPECT_EQ(Last(a).target, "/launcher/api/v1/server/" + seg) << v;
    ASSERT_TRUE(Call("UploadServerScreenshots", "[" + vj + ",[]]")) << v;
    EXPECT_EQ(Last(a).target, "/launcher/api/v1/server/uploadScreenshots/" + seg) << v;
    (void)Call("UploadImage", "[" + vj + "," + vj + ",\"f.png\",[1,2]]");
    // The result of the upload is dropped, since only its target matters here; both leading
    // arguments become segments of their own.
    EXPECT_EQ(Last(a).target, "/launcher/api/v1/server/uploadImage/" + seg + "/" + seg) << v;
    ASSERT_TRUE(Call("RequestUpdateServer", "[" + vj + ",{}]")) << v;
    EXPECT_EQ(Last(a).target, "/launcher/api/v1/server/update/" + seg) << v;
  }
  // A segment of dots cannot climb out of its route.
  ASSERT_TRUE(Call("RequestGetServerDetail", R"([".."])"));
  // Dots inside 1.20.1 stay as they are, but a segment made only of dots has to be encoded, or URL
  // normalisation could resolve it to the parent path.
  EXPECT_EQ(Last(a).target, "/launcher/api/v1/server/%2E%2E");
  // Numeric ids are written as they are.
  ASSERT_TRUE(Call("ServerGetDetail", "[18446744073709551615]"));
  // The id is the largest unsigned 64-bit number, so a detour through a signed integer or a double
  // would change its digits.
  EXPECT_EQ(Last(a).target, "/launcher/api/v1/server/18446744073709551615");
}

TEST_F(ServerCatalogPage, CatalogAccountRead) {
  // The 401 is deliberate: this call hands the body back as a result whatever the status, so the
  // page can read the error inside it.
  a.Handle("POST", "/launcher/api/v1/user/me", [](const HttpRequest&, HttpResponseWriter& w) {
    w.WriteHeader(401);
    w.Write(R"({"user":{"Email":"e@x"},"error":"expired"})");
  });
  auto r = Call("CallPartnerAPI", R"(["tok","kid-1","ignored"])");
  ASSERT_TRUE(r) << r.error().message();
  // Keys come out sorted, error before user, and Email keeps its capital because the object is
  // passed on without a typed record.
  EXPECT_EQ(*r, R"({"error":"expired","user":{"Email":"e@x"}})");
  HttpRequest req = Last(a);
  EXPECT_EQ(req.header.Get("XJWTKid"), "kid-1");
  // The token goes out bare, with no Bearer prefix.
  EXPECT_EQ(req.header.Get("Authorization"), "tok");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.body, "{}");

  // Valid JSON that is not an object yields null and still counts as success; only the unreachable
  // endpoint below makes the call fail.
  a.Reply("POST", "/launcher/api/v1/user/me", 200, "[1]");
  auto notObject = Call("CallPartnerAPI", R"(["tok","kid-1",""])");
  ASSERT_TRUE(notObject);
  EXPECT_EQ(*notObject, "null");

  endpoints = {kx::testing::RefusedURL()};
  EXPECT_FALSE(Call("CallPartnerAPI", R"(["tok","kid-1",""])"));
}

TEST_F(ServerCatalogPage, ImagesAsBase64) {
  kx::testing::TempDir tmp;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const std::string path = tmp.Write("pic.png", png);
  // When both arguments are given the local path wins over the remote name, and its trailing
  // newline is trimmed before the file is opened.
  auto local = Call("GetImageAsBase64", json::Marshal(std::vector<std::string>{"remote.png", path + "\n"}));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(*local, json::Marshal(base64::Encode(png, base64::Encoding::Std)));
  EXPECT_EQ(a.Requests().size(), 0u);

  auto missing = Call("GetImageAsBase64", json::Marshal(std::vector<std::string>{"", tmp / "none.png"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(strings::Contains(missing.error().message(), "no such file or directory")) << missing.error().message();

  a.HandlePrefix("GET", "/img/", [&](const HttpRequest& r, HttpResponseWriter& w) {
    // The bare directory gets a 404, which is what a call with two empty arguments runs into at
    // the end of this test.
    if (r.path == "/img/") {
      w.WriteHeader(404);
      return;
    }
    w.Write(png);
  });
  auto remote = Call("GetImageAsBase64", R"(["shot 1.png",""])");
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(*remote, json::Marshal(base64::Encode(png, base64::Encoding::Std)));
  // The space is sent as %20, the path form, not as the plus sign of a query.
  EXPECT_EQ(Last(a).path, "/img/shot%201.png");

  auto bare = Call("GetImageAsBase64", R"(["",""])");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "сервер вернул ошибку: 404");
}

TEST_F(ServerCatalogPage, UploadRefusedInsideA200) {
  // The status says success, so the refusal shows only in the error field, whose text must reach
  // the page unchanged.
  a.HandlePrefix("PUT", "/launcher/api/v1/server/uploadImage/", [](const HttpRequest&, HttpResponseWriter& w) {
    w.Write(R"({"path":"p","error":"формат не поддерживается"})");
  });
  // The page sends file bytes as numbers: 137, 80, 78, 71 are \x89PNG, and the body must carry
  // them raw.
  auto r = Call("UploadImage", R"(["9","icon","a.png",[137,80,78,71]])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "формат не поддерживается");
  EXPECT_TRUE(strings::Contains(Last(a).body, std::string("\x89PNG", 4)));

  // 256 does not fit in a byte, so the call must fail rather than wrap to 0.
  EXPECT_FALSE(Call("UploadImage", R"(["9","icon","a.png",[256]])"));
}

TEST_F(ServerCatalogPage, QAOverrideLeavesOneEndpoint) {
  kx::testing::EnvGuard env;
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_MONITORING_URL", b.url());
  // Changing the environment is not enough; the overrides have to be applied again after each
  // change.
  config::ApplyQAOverrides();
  b.Reply("GET", "/api/v1/categories", 200, R"({"categories":[{"id":1,"Key_Code":"pvp"}]})");
  // This App gets no endpoint callback, so its addresses come from the config that was just
  // overridden.
  auto qaApp = NewApp();
  auto r = qaApp->Getcategories(Context::Background());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->categories.size(), 1u);
  EXPECT_EQ(r->categories[0].key_code, "pvp");
  EXPECT_EQ(config::GetMonitoringEndpoints(), std::vector<std::string>{b.url()});

  env.Set("KESTROVA_MONITORING_URL", kx::testing::RefusedURL());
  config::ApplyQAOverrides();
  // The same App follows the new override, and it fails although b is still up, so no earlier
  // address is kept as a fallback.
  auto down = qaApp->Getcategories(Context::Background());
  EXPECT_FALSE(down);
  env.Set("KESTROVA_MONITORING_URL", "");
  config::ApplyQAOverrides();
}

}  // namespace
}  // namespace kx::launcher
