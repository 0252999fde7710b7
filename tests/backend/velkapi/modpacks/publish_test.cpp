// Choosing the upload node and the publish protocol against fake nodes
// behind TLS; every form body is read back by Python's email parser.
#include <atomic>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/modpacks/fixture.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kx::velkapi::modpacks {
namespace {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;

// These tests settle which node a publish goes to, what each call sends there and how its reply is
// read. The node list comes from the API server, srv, while health checks and uploads go to the
// nodes in net. Those are numbered in the order they were added, so the indexes given to Entry,
// Srv and URL depend on that order. A Publish test signs in, adds nodes with InitNode and then
// calls init, chunk, complete or finalize. The chosen origin and the cached node list outlive a
// single call and are cleared by ResetPublishOrigin.
struct Part {
  std::string name;
  // Absent for a plain form field, set for a file part; the tests tell the two apart by this.
  std::optional<std::string> filename;
  std::string type;
  json::Bytes data;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &Part::name), field("filename", &Part::filename), field("type", &Part::type),
                  field("data", &Part::data));
  }
  std::string text() const { return std::string(data.begin(), data.end()); }
};

// Gives an empty list when the parser cannot run or its output is no valid JSON. The failure is
// recorded with EXPECT, because ASSERT needs a function returning void, and the callers' size
// checks then fail too.
std::vector<Part> parseForm(const HttpRequest& r) {
  proc::Command py;
  py.path = "/usr/bin/python3";
  // The boundary between the parts is named in the Content-Type header and not in the body, so the
  // parser needs both.
  py.args = {kx::testing::SourceDir() + "/tests/backend/velkapi/modpacks/parse_mime.py", r.header.Get("Content-Type")};
  py.stdinMode = proc::Input::Bytes;
  py.stdinData = r.body;
  py.stdoutMode = proc::Output::Capture;
  py.stderrMode = proc::Output::Capture;
  auto out = proc::Run(Context::Background(), py);
  EXPECT_TRUE(out) << out.error().message();
  if (!out) return {};
  auto parts = json::Parse<std::vector<Part>>(out->stdoutData);
  EXPECT_TRUE(parts) << out->stdoutData << out->stderrData;
  return parts.value_or(std::vector<Part>{});
}

// The entries are ready JSON objects and are joined unescaped. An empty vector gives an empty
// endpoints array, which is a valid reply without nodes.
std::string nodeList(const std::vector<std::string>& entries) {
  return R"({"status":true,"endpoints":[)" + strings::Join(entries, ",") + "]}";
}

class UploadOrigin : public testing::CatalogFixture {
 protected:
  const std::string main = std::string(config::kMainZone);
  const std::string second = std::string(config::kSecondZone);

  // The six fallback hosts, each its own node.
  void FallbackNodes(const std::vector<int>& statuses) {
    // Runs on across both zones: statuses 0 to 2 belong to the preferred zone's nodes 1 to 3, and
    // 3 to 5 to the second zone's. Six values are needed, and 0 stands for a node that accepts the
    // request but does not answer.
    int i = 0;
    for (const auto& zone : {main, second})
      for (int n = 1; n <= 3; ++n) {
        auto& s = net->Add(uploadNodeHost(zone, n));
        if (statuses[i] > 0) Health(s, statuses[i]);
        else s.Hang("GET", "/healthz");
        ++i;
      }
  }
  std::string Entry(size_t node, const std::string& zone) {
    return R"({"url":")" + net->URL(node) + R"(","zone":")" + zone + R"("})";
  }
};

TEST_F(UploadOrigin, FallbackNodesPreferredZoneFirst) {
  // With the list route failing, PreparePublishOrigin has to fall back on the built-in hosts.
  srv.Reply("GET", "/modpacks/upload-endpoints", 500, "down");
  auto nodes = fallbackUploadEndpoints();
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes[0].Zone, main);
  EXPECT_EQ(nodes[3].Zone, second);
  // Index 4 is the second zone's node 2: three preferred nodes come first, then its node 1 at
  // index 3.
  EXPECT_EQ(nodes[4].URL, "https://" + uploadNodeHost(second, 2));
  EXPECT_NE(nodes[0].Host.find("upload."), std::string::npos);

  // Preferred node 2 and the other zone's node 1 live: the preferred wins.
  FallbackNodes({503, 404, 200, 200, 200, 200});
  auto o = PreparePublishOrigin(ctx);
  ASSERT_TRUE(o) << o.error().message();
  // Node 1 is out with its 503. Node 2's 404 still proves that a server is there, so it wins over
  // node 3, which answers 200 but comes later.
  EXPECT_EQ(*o, "https://" + uploadNodeHost(main, 2));
  EXPECT_EQ(currentPublishOrigin(), *o);
  EXPECT_EQ(net->Srv(0).Hits("/healthz"), 1);
  // The last node was asked as well, although an earlier one won: the probes do not stop at the
  // first live node.
  EXPECT_EQ(net->Srv(5).Hits("/healthz"), 1);
  ResetPublishOrigin();
  EXPECT_EQ(currentPublishOrigin(), "");
}

TEST_F(UploadOrigin, AllNodesSilentNamesEveryHost) {
  // A silent node uses up the whole probe limit, so it is shortened to keep the test quick.
  SetTimings({.probe = std::chrono::milliseconds(300)});
  // This reply is well formed, but its one entry has neither URL nor host. Nothing usable remains,
  // and the fallback hosts are probed as if the list had failed.
  srv.Reply("GET", "/modpacks/upload-endpoints", 200, R"({"endpoints":[{"zone":"x"}]})");
  FallbackNodes({0, 0, 0, 0, 0, 0});
  auto o = PreparePublishOrigin(ctx);
  ASSERT_FALSE(o);
  std::vector<std::string> hosts;
  for (const auto& zone : {main, second})
    for (int n = 1; n <= 3; ++n) hosts.push_back(uploadNodeHost(zone, n));
  EXPECT_EQ(o.error().message(),
            "сервис публикации недоступен: не отвечает ни один адрес (" + strings::Join(hosts, ", ") + ")");
  // A failed choice stores nothing, so the last resort below is worked out on the spot.
  EXPECT_EQ(currentPublishOrigin(), "");
  // Without any origin, the core's last resort is node 1 of the preferred zone.
  EXPECT_EQ(publishUploadOrigin(), "https://" + uploadNodeHost(main, 1));
}

TEST_F(UploadOrigin, NodeListShapes) {
  const struct {
    const char* name;
    std::vector<uploadEndpoint> in;
    std::vector<uploadEndpoint> out;
  } cases[] = {
      {"host only", {{"", " up.example ", "z", 1}}, {{"https://up.example", "up.example", "z", 1}}},
      {"trailing slashes", {{" https://up.example/base// ", "", "", 0}},
       {{"https://up.example/base", "up.example/base", "", 0}}},
      {"neither url nor host", {{" ", " ", "z", 2}}, {}},
      {"plain http dropped", {{"http://up.example", "", "", 0}, {"", "", "", 0}, {"HTTPS://Up", "h", "", 3}},
       {{"HTTPS://Up", "h", "", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeUploadEndpoints(c.in), c.out);
  }
  // b moves to the front for its preferred zone, while a1 and a2 keep their order behind it. The
  // entry without a zone goes last, although its number, 0, is the lowest.
  auto sorted = sortUploadEndpoints({{"a1", "", second, 1}, {"b", "", main, 1}, {"a2", "", second, 2}, {"e", "", "", 0}});
  std::vector<std::string> order;
  for (auto& n : sorted) order.push_back(n.URL);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a1", "a2", "e"}));
}

TEST_F(UploadOrigin, ListedNodesInOrder) {
  for (int i = 0; i < 4; ++i) net->Add();
  // Zones A, B, A with B preferred: probed as B, A, A. The http node is
  // never asked.
  HttpServer plain;
  // The plain node is healthy and in the preferred zone, so nothing but its scheme can keep it out
  // of the list.
  Health(plain, 200);
  Health(net->Srv(0), 200);
  Health(net->Srv(1), 503);
  Health(net->Srv(2), 404);
  srv.Reply("GET", "/modpacks/upload-endpoints", 200,
            nodeList({R"({"url":")" + plain.url() + R"(","zone":")" + main + R"("})", Entry(0, second),
                      Entry(1, main), Entry(2, second)}));
  auto nodes = uploadEndpoints(ctx);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  // Node 1 is third in the reply but alone in the preferred zone among the https nodes, so it
  // leads; nodes 0 and 2 follow in the order listed.
  EXPECT_EQ((*nodes)[0].URL, net->URL(1));
  EXPECT_EQ((*nodes)[1].URL, net->URL(0));
  EXPECT_EQ((*nodes)[2].URL, net->URL(2));
  // B answers 503, the first A 200: the first A.
  auto o = firstLiveUploadOrigin(ctx, *nodes);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, net->URL(0));
  EXPECT_EQ(plain.Hits("/healthz"), 0);

  // 503 versus 404: the 404 node is live.
  auto second404 = firstLiveUploadOrigin(ctx, {{net->URL(1), "b", main, 1}, {net->URL(2), "a", second, 2}});
  ASSERT_TRUE(second404);
  EXPECT_EQ(*second404, net->URL(2));

  // A slow first node still wins over a quick second one.
  net->Srv(3).Handle("GET", "/healthz", [](const HttpRequest&, HttpResponseWriter& w) {
    // The 300 ms fit within the default probe limit, which SetUp restored. Node 0 answers at once,
    // so the choice has to wait for the earlier node before settling. A 204 counts as live, too.
    if (w.Sleep(std::chrono::milliseconds(300))) w.WriteHeader(204);
  });
  auto slow = firstLiveUploadOrigin(ctx, {{net->URL(3), "slow", "", 1}, {net->URL(0), "quick", "", 2}});
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, net->URL(3));
}

// QA mode can name the one upload node (a development world speaking plain
// HTTP); outside QA mode the variable changes nothing.
TEST_F(UploadOrigin, QAModeNamesTheOneNode) {
  HttpServer plain;
  Health(plain, 200);
  kx::testing::EnvGuard env;
  // The slash at the end must be gone from the result, or paths appended to the origin would start
  // with two.
  env.Set("KESTROVA_QA_UPLOAD_URL", plain.url() + "/");
  env.Unset("KESTROVA_QA");
  srv.Reply("GET", "/modpacks/upload-endpoints", 200, nodeList({}));
  auto outside = uploadEndpoints(ctx);
  ASSERT_TRUE(outside);
  // An empty list from the server leads to the six fallback nodes, which also shows that the
  // variable alone had no effect.
  ASSERT_EQ(outside->size(), 6u);
  EXPECT_TRUE(strings::HasPrefix((*outside)[0].URL, "https://n1.upload.")) << (*outside)[0].URL;

  env.Set("KESTROVA_QA", "1");
  auto nodes = uploadEndpoints(ctx);
  ASSERT_TRUE(nodes);
  // The setting takes effect at once, without ResetPublishOrigin, even though a list was worked
  // out just before.
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].URL, plain.url());
  auto o = firstLiveUploadOrigin(ctx, *nodes);
  ASSERT_TRUE(o) << o.error().message();
  // Plain http is accepted here, while the same address in a list from the server would be
  // dropped.
  EXPECT_EQ(*o, plain.url());
}

TEST_F(UploadOrigin, NodeListCachedForFiveMinutes) {
  kx::testing::FakeClock clock;
  Clock* before = SetClock(&clock);
  net->Add();
  srv.Reply("GET", "/modpacks/upload-endpoints", 200, nodeList({Entry(0, main)}));
  ASSERT_TRUE(uploadEndpoints(ctx));
  // 299 s is still inside the 300 s the list is kept, so the count stays at 1. Two more seconds
  // make 301 and force a second fetch.
  clock.Advance(std::chrono::seconds(299));
  ASSERT_TRUE(uploadEndpoints(ctx));
  EXPECT_EQ(srv.Hits("/modpacks/upload-endpoints"), 1);
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(uploadEndpoints(ctx));
  EXPECT_EQ(srv.Hits("/modpacks/upload-endpoints"), 2);
  ResetPublishOrigin();
  ASSERT_TRUE(uploadEndpoints(ctx));
  // No time has passed since the second fetch, so the third is due to the reset alone: it drops
  // the cached list along with the origin.
  EXPECT_EQ(srv.Hits("/modpacks/upload-endpoints"), 3);
  EXPECT_EQ(srv.Requests().back().header.Get("Accept"), "application/json");
  SetClock(before);
}

class Publish : public UploadOrigin {
 protected:
  void SetUp() override {
    UploadOrigin::SetUp();
    StoreSession(SignedIn("L1", "R1"));
  }
  // A live node answering init with session id and build files.
  HttpServer& InitNode(const std::string& session) {
    // The first call in a test makes node 0, the next one node 1, and Entry has to be given the
    // matching number.
    auto& n = net->Add();
    Health(n, 200);
    n.Reply("POST", "/modpacks/publish/init", 200,
            R"({"status":true,"session_id":")" + session + R"(","build_id":12,"missing_files":[{"build_file_id":5}]})");
    // The chunk route answers with no body at all, which UploadChunk has to take as success.
    n.Reply("POST", "/modpacks/publish/upload/chunk", 200, "");
    n.Reply("POST", "/modpacks/publish/upload/complete", 200, R"({"ok":true})");
    n.Reply("POST", "/modpacks/publish/finalize", 200, R"({"session":{"modpack_status":"published"}})");
    return n;
  }
  // Returns the requests in the order they arrived, so [0] is the first to that path and back()
  // the latest.
  std::vector<HttpRequest> To(HttpServer& s, const std::string& path) {
    std::vector<HttpRequest> out;
    for (auto& r : s.Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

TEST_F(Publish, FormsAsAnIndependentParserReadsThem) {
  auto& node = InitNode("s1");
  srv.Reply("GET", "/modpacks/upload-endpoints", 200, nodeList({Entry(0, main)}));
  std::string meta;
  // 31 is odd, so i * 31 % 256 runs through all 256 byte values before it repeats, zero, CR and LF
  // included. Any text conversion or cut at a zero byte would show in the comparison below.
  for (int i = 0; i < 70000; ++i) meta += static_cast<char>(i * 31 % 256);
  auto init = PublishInit(ctx, meta, " pack-1 ", {3, 7}, {"tech", "\"quoted\""});
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_TRUE(init->Status);
  EXPECT_EQ(init->Session.SessionID, "s1");
  // The reply has the number 12, and the client hands it on as text.
  EXPECT_EQ(init->Session.BuildID, "12");
  ASSERT_EQ(init->MissingFiles.size(), 1u);
  auto inits = To(node, "/modpacks/publish/init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].header.Get("Authorization"), "Bearer L1");
  std::map<std::string, Part> parts;
  for (auto& p : parseForm(inits[0])) parts[p.name] = p;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts["modpack_uuid"].text(), "pack-1");
  EXPECT_EQ(parts["category_ids"].text(), "[3,7]");
  // Lists travel as JSON inside one form field, so the quotes in a keyword come out escaped.
  EXPECT_EQ(parts["keywords"].text(), R"(["tech","\"quoted\""])");
  EXPECT_FALSE(parts["keywords"].filename);
  EXPECT_EQ(parts["meta"].filename, "meta.vekta");
  EXPECT_EQ(parts["meta"].type, "application/octet-stream");
  EXPECT_EQ(parts["meta"].text(), meta);

  // The ids and the token are padded to check the trimming. The empty file name is replaced by one
  // made from the part number, chunk-2.part. The data ends in a line break and two dashes, much
  // like the start of a boundary, and still has to arrive whole.
  auto chunk = UploadChunk(ctx, " s1 ", " 5 ", " tok ", 2, 3, "", "chunk bytes\r\n--x");
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_TRUE(chunk->Status && chunk->OK);  // an empty reply is a success
  auto chunks = To(node, "/modpacks/publish/upload/chunk");
  ASSERT_EQ(chunks.size(), 1u);
  auto cparts = parseForm(chunks[0]);
  std::map<std::string, Part> byName;
  for (auto& p : cparts) byName[p.name] = p;
  EXPECT_EQ(byName["session_id"].text(), "s1");
  EXPECT_EQ(byName["build_file_id"].text(), "5");
  EXPECT_EQ(byName["upload_token"].text(), "tok");
  EXPECT_EQ(byName["part_number"].text(), "2");
  EXPECT_EQ(byName["total_parts"].text(), "3");
  EXPECT_EQ(byName["chunk"].filename, "chunk-2.part");
  EXPECT_EQ(byName["chunk"].type, "application/octet-stream");
  EXPECT_EQ(byName["chunk"].text(), "chunk bytes\r\n--x");
  // Checked on the list, since the map loses the order: the file part follows the fields that
  // describe it.
  EXPECT_EQ(cparts.back().name, "chunk");

  // The id is escaped for the path, so "pack 1" is sent to pack%201. With no file name given, the
  // part is called logo.png.
  auto logo = UploadPublishLogo(ctx, "pack 1", {"", "", json::Bytes{1, 2, 3}});
  ASSERT_FALSE(logo);  // the node has no logo route: 404
  auto logos = To(node, "/modpacks/pack%201/logo");
  ASSERT_EQ(logos.size(), 1u);
  auto lparts = parseForm(logos[0]);
  ASSERT_EQ(lparts.size(), 1u);
  EXPECT_EQ(lparts[0].name, "file");
  EXPECT_EQ(lparts[0].filename, "logo.png");
  EXPECT_EQ(lparts[0].data, (json::Bytes{1, 2, 3}));
}

TEST_F(Publish, RequestsAndRefusals) {
  auto& node = InitNode("s1");
  srv.Reply("GET", "/modpacks/upload-endpoints", 200, nodeList({Entry(0, main)}));
  EXPECT_EQ(PublishInit(ctx, "", "u", {}, {}).error().message(), "meta.vekta is empty");
  // An empty id and empty lists are left out of the form rather than sent as empty fields.
  ASSERT_TRUE(PublishInit(ctx, "m", "", {}, {}));
  EXPECT_EQ(parseForm(To(node, "/modpacks/publish/init")[0]).size(), 1u);  // only the file

  // All three are refused on the client's side, as the hit count of 0 after the loop confirms.
  const struct {
    const char* id;
    int parts;
    const char* error;
  } bad[] = {
      {"5", 0, "publish upload complete: total_parts must be > 0"},
      {" ", 1, "publish upload complete: empty build_file_id"},
      {"5a", 1, "publish upload complete: build_file_id: strconv.ParseUint: parsing \"5a\": invalid syntax"},
  };
  for (const auto& b : bad) {
    auto r = CompleteUpload(ctx, "s1", b.id, "t", b.parts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.error);
  }
  EXPECT_EQ(node.Hits("/modpacks/publish/upload/complete"), 0);
  // This is the largest unsigned 64-bit value, 2^64 - 1. It has to go out as a bare JSON number
  // with every digit; by way of a double it would end in 616.
  ASSERT_TRUE(CompleteUpload(ctx, " s1 ", " 18446744073709551615 ", " t ", 4));
  EXPECT_EQ(To(node, "/modpacks/publish/upload/complete")[0].body,
            R"({"session_id":"s1","build_file_id":18446744073709551615,"upload_token":"t","total_parts":4})");
  // ok is false and outweighs the true status, as in the core's own envelopes.
  node.Reply("POST", "/modpacks/publish/upload/complete", 200, R"({"ok":false,"message":"m","status":true})");
  EXPECT_EQ(CompleteUpload(ctx, "s1", "1", "t", 1).error().message(), "velkapi error: m");
  // Here a status that is a string counts as a refusal, while the core lets one pass. The message
  // is trimmed and gets the chunk call's own prefix.
  node.Reply("POST", "/modpacks/publish/upload/chunk", 200, R"({"status":"no","message":" bad part "})");
  EXPECT_EQ(UploadChunk(ctx, "s1", "1", "t", 1, 1, "a.jar", "x").error().message(),
            "publish upload chunk: bad part");

  EXPECT_EQ(PublishFinalize(ctx, " ", "1").error().message(), "publish finalize: empty session_id");
  // A build id that is no number is left out and the call goes ahead, unlike in CompleteUpload,
  // where it is an error. " 12 " further down is trimmed and sent as a number.
  auto fin = PublishFinalize(ctx, "s1", "12x");
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_EQ(fin->Session.ModpackStatus, "published");
  EXPECT_EQ(To(node, "/modpacks/publish/finalize").back().body, R"({"session_id":"s1"})");
  ASSERT_TRUE(PublishFinalize(ctx, "s1", " 12 "));
  EXPECT_EQ(To(node, "/modpacks/publish/finalize").back().body, R"({"session_id":"s1","build_id":12})");

  // Both logo forms given: only the JSON one is sent.
  node.Reply("POST", "/modpacks/u/logo", 200, R"({"iconUrl":"https://cdn/x.png"})");
  auto logo = UploadPublishLogo(ctx, "u", {" QUJD ", "f.png", json::Bytes{9}});
  ASSERT_TRUE(logo) << logo.error().message();
  EXPECT_EQ(logo->IconURL, "https://cdn/x.png");
  auto sent = To(node, "/modpacks/u/logo");
  // The text form is trimmed and sent under both key spellings; the byte 9 and the file name are
  // dropped.
  EXPECT_EQ(sent[0].body, R"({"iconBase64":"QUJD","icon_base64":"QUJD"})");
  EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(UploadPublishLogo(ctx, "u", {}).error().message(), "empty logo payload");
  EXPECT_EQ(UploadPublishLogo(ctx, " ", {"x"}).error().message(), "empty modpackUUID");

  // A conflict is an answer, not a failure.
  node.Reply("POST", "/modpacks/publish/init", 409,
             R"({"status":false,"error":"uuid taken","suggested_uuid":"  pack-2 "})");
  auto conflict = PublishInit(ctx, "m", "pack-1", {}, {});
  ASSERT_TRUE(conflict) << conflict.error().message();
  EXPECT_FALSE(conflict->Status);
  EXPECT_EQ(conflict->Error, "uuid taken");
  // The caller can offer this id for another try, so it comes back trimmed.
  EXPECT_EQ(conflict->SuggestedUUID, "pack-2");
  // A 409 is an answer as long as its body can be read as one. An HTML page cannot, so the same
  // status is now an error.
  node.Reply("POST", "/modpacks/publish/init", 409, "<html>conflict</html>");
  EXPECT_FALSE(PublishInit(ctx, "m", "pack-1", {}, {}));
}

TEST_F(Publish, SessionsStayOnTheirNode) {
  // Atomic because the handler reads it while serving and the test changes it in between.
  std::atomic<int> firstStatus{200};
  auto& first = InitNode("A");
  // Replaces the fixed 200 that InitNode set, so that this node can fail later on.
  first.Handle("GET", "/healthz", [&](const HttpRequest&, HttpResponseWriter& w) { w.WriteHeader(firstStatus); });
  auto& second = InitNode("B");
  srv.Reply("GET", "/modpacks/upload-endpoints", 200, nodeList({Entry(0, main), Entry(1, main)}));
  auto a = PublishInit(ctx, "m", "p", {}, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Session.SessionID, "A");
  // A 502 counts as dead. The next init probes again instead of keeping the origin already chosen,
  // and moves on to B.
  firstStatus = 502;
  auto b = PublishInit(ctx, "m", "q", {}, {});
  ASSERT_TRUE(b);
  ASSERT_EQ(currentPublishOrigin(), net->URL(1));
  ASSERT_EQ(To(second, "/modpacks/publish/init").size(), 1u);

  // The current origin is B by now, yet session A's three calls must go to the first node, the one
  // that opened the session.
  ASSERT_TRUE(UploadChunk(ctx, "A", "5", "t", 1, 1, "a", "x"));
  ASSERT_TRUE(CompleteUpload(ctx, "A", "5", "t", 1));
  ASSERT_TRUE(PublishFinalize(ctx, "A", "12"));
  ASSERT_TRUE(UploadChunk(ctx, "B", "5", "t", 1, 1, "b", "y"));
  for (auto path : {"/modpacks/publish/upload/chunk", "/modpacks/publish/upload/complete", "/modpacks/publish/finalize"})
    EXPECT_EQ(To(first, path).size(), 1u) << path;
  // This one is B's own chunk. A call of session A sent by the current origin would make it 2, or
  // raise the 0 for complete.
  EXPECT_EQ(To(second, "/modpacks/publish/upload/chunk").size(), 1u);
  EXPECT_EQ(To(second, "/modpacks/publish/upload/complete").size(), 0u);
}

}  // namespace
}  // namespace kx::velkapi::modpacks
