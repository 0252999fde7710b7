#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/webview/assets.h"

namespace kx::webview {
namespace {

std::shared_ptr<MapAssetSource> frontEnd() {
  return std::make_shared<MapAssetSource>(std::map<std::string, std::string>{
      {"index.html", "<!doctype html><title>main</title>"},
      {"chat.html", "<!doctype html><title>chat</title>"},
      {"assets/app.js", "console.log(1)"},
      {"assets/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data"},
      {"docs/index.html", "<html>docs</html>"},
      {"blob", std::string("\x89PNG\r\n\x1a\nxx", 10)},
  });
}

AssetRequest get(std::string path, std::string method = "GET") {
  AssetRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(AssetServer, ServesEmbeddedFiles) {
  AssetServer srv(frontEnd());
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>main</title>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>main</title>"},
      {"GET", "/chat.html", 200, "text/html; charset=utf-8", "<!doctype html><title>chat</title>"},
      {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"GET", "/assets//./x/../app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"GET", "/../../etc/passwd", 404, "text/plain; charset=utf-8", "Not Found"},
      {"GET", "/docs", 200, "text/html; charset=utf-8", "<html>docs</html>"},
      {"GET", "/docs/", 200, "text/html; charset=utf-8", "<html>docs</html>"},
      {"GET", "/blob", 200, "image/png", std::string("\x89PNG\r\n\x1a\nxx", 10)},
      {"HEAD", "/chat.html", 200, "text/html; charset=utf-8", ""},
      {"POST", "/chat.html", 405, "text/plain; charset=utf-8", "Method Not Allowed"},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8", "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = srv.Serve(get(c.path, c.method));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(AssetServer, RoutesAndRewritesRunBeforeTheFiles) {
  AssetServer srv(frontEnd());
  std::vector<std::string> seen;
  srv.Route("/msgmedia/", [&](const AssetRequest& r) {
    seen.push_back(r.path + " accept=" + r.Header("ACCEPT"));
    return AssetResponse::Bytes("image/png", "media bytes");
  });
  // A page of this window is served for its root, as child windows do.
  srv.Use(PageAsIndex("chat.html"));
  srv.SetNotFound([](const AssetRequest& r) { return AssetResponse::Text(404, "no " + r.path); });

  AssetRequest media = get("/msgmedia/42/a.png");
  media.headers = {{"Accept", "image/*"}};
  auto r = srv.Serve(media);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "media bytes");
  EXPECT_EQ(seen, std::vector<std::string>{"/msgmedia/42/a.png accept=image/*"});

  // A route wins even where an embedded file has the same path.
  auto m = std::make_shared<MapAssetSource>();
  m->Add("msgmedia/x", "embedded");
  AssetServer shadow(m);
  shadow.Route("/msgmedia/", [](const AssetRequest&) { return AssetResponse::Text(200, "route"); });
  EXPECT_EQ(shadow.Serve(get("/msgmedia/x")).body, "route");

  EXPECT_EQ(srv.Serve(get("/")).body, "<!doctype html><title>chat</title>");
  EXPECT_EQ(srv.Serve(get("/index.html")).body, "<!doctype html><title>chat</title>");
  EXPECT_EQ(srv.Serve(get("/assets/app.js")).body, "console.log(1)");
  EXPECT_EQ(srv.Serve(get("/nope")).body, "no /nope");
  EXPECT_EQ(srv.Serve(get("/msgmediax")).body, "no /msgmediax");
}

TEST(AssetServer, HandlerExceptionBecomesServerError) {
  AssetServer srv(frontEnd());
  srv.Route("/boom", [](const AssetRequest&) -> AssetResponse { throw std::runtime_error("broken"); });
  auto r = srv.Serve(get("/boom"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(srv.Serve(get("/chat.html")).status, 200);
}

TEST(AssetPaths, CleanUnescapeAndOrigin) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "/"},         {"/", "/"},           {"/a/b/", "/a/b"},     {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/../..", "/"},       {"a/b", "/a/b"},
  };
  for (auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  EXPECT_EQ(UnescapePath("/a%20b/%D0%BF.png").value(), "/a b/\xD0\xBF.png");
  EXPECT_FALSE(UnescapePath("/a%2"));
  EXPECT_FALSE(UnescapePath("/a%zz"));

  const std::pair<std::string, bool> origin[] = {
      {"kx://app/", true},           {"kx://app", true},       {"KX://APP/index.html", true},
      {"kx://app?x=1", true},        {"kx://app.evil/", false}, {"kx://apps/", false},
      {"https://kx://app/", false},  {"http://127.0.0.1/", false},
  };
  for (auto& [uri, want] : origin) EXPECT_EQ(IsAppURI(uri), want) << uri;
}

TEST(AssetPaths, ContentTypeByExtensionThenBytes) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a.CSS", "", "text/css; charset=utf-8"},
      {"x/y.woff2", "", "font/woff2"},
      {"media/1", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"media/2", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"media/3", std::string("\0\0\0\x18" "ftypmp42", 12), "video/mp4"},
      {"media/4", "  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"media/5", "plain words\n", "text/plain; charset=utf-8"},
      {"media/6", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"dir.d/noext", "GIF89a", "image/gif"},
  };
  for (auto& [path, data, want] : cases) EXPECT_EQ(ContentTypeFor(path, data), want) << path;
}

}  // namespace
}  // namespace kx::webview
