// Publishing a local pack end to end through the bound service, the flow's
// outcomes, chunking and the worker pool at a fake upload node, and finding
// moved and renamed files in the pack folder.
#include <filesystem>

#include "core/files.h"
#include "fixture.h"

namespace kx::server::modpacks::testing {
namespace {

namespace fs = std::filesystem;
// Equals 1048576. Its size_t type carries into sizes such as 9 * MiB + 7, so those products are
// not computed in int.
constexpr size_t MiB = 1 << 20;

// The helpers only set canned replies on the fake node. A test makes its pack, writes files, calls
// Load, sets the replies and then calls the service. A later reply for the same method and path
// takes over from the earlier one, which the looping tests rely on.
class Publish : public PublishFixture {
 protected:
  // Init answers a session whose missing files are given.
  void InitReply(const Json& files, int status = 200, const std::string& body = "") {
    // A non-empty body replaces the whole session answer, so files is ignored then; the refusal
    // cases pass an empty value for it.
    node->Reply("POST", "/modpacks/publish/init", status,
                !body.empty() ? body
                              : Json{{"status", true},
                                     {"session_id", "sess-1"},
                                     {"build_id", 77},
                                     {"modpack_uuid", packID},
                                     {"missing_files", files}}
                                    .dump());
  }
  // The HTTP status is fixed at 200, so differences between finalize outcomes come from the body
  // alone.
  void FinalizeReply(const std::string& body) { node->Reply("POST", "/modpacks/publish/finalize", 200, body); }
  // Folder of the pack under test, as returned by MakePack. It is empty until a test assigns it,
  // so files must not be written under it earlier.
  std::string dir;
  // The hidden-publish test repeats this value as a literal inside its PATCH reply, so the two
  // have to change together.
  std::string packID = "pub-1";
};

// Runs the whole flow with one file per lookup case: other capitals, another folder, the exact
// place, and one the node already has. The checks then compare what the node received with what
// lies on disk.
TEST_F(Publish, PackWithMovedAndRenamedFilesPublishesEndToEnd) {
  model::Modpack m = Record("Pub", packID);
  m.Icon = "icon.png";
  dir = MakePack(packID, m);
  MakeImage(dir + "/icon.png", 64, 64);
  // The second size matters: with 8 MiB chunks, 9 MiB + 7 bytes split into 8 MiB and 1 MiB + 7,
  // which gives the two parts expected further down. The other two files fit into one chunk each.
  const std::map<std::string, std::string> local = {
      {"mods/Alpha.jar", Pattern(3000, 1)},               // asked for as "mods/alpha.jar"
      {"config/sub/Beta.TXT", Pattern(9 * MiB + 7, 2)},   // asked for as "config/beta.txt"
      {"resourcepacks/r.zip", Pattern(10, 3)},            // where the record says
  };
  for (auto& [rel, data] : local) WriteBytes(dir + "/" + rel, data);
  Load();
  // The entries differ on purpose. The first token is padded and must come back trimmed; the
  // second names its file through relative_path with a leading "./" and gives a hash instead of a
  // size; the fourth has no token and a loosely written "Done ". No mods/gone.jar exists locally,
  // so counting it as skipped shows that a finished entry does not fail for want of a file.
  InitReply(Json::array({
      {{"build_file_id", 1}, {"upload_token", " t1 "}, {"path", "mods/alpha.jar"}, {"size", 3000}},
      {{"build_file_id", 2}, {"upload_token", "t2"}, {"relative_path", "./config/beta.txt"},
       {"sha256", Sha256Hex(local.at("config/sub/Beta.TXT"))}},
      {{"build_file_id", 3}, {"upload_token", "t3"}, {"path", "resourcepacks/r.zip"}, {"size", 10}},
      {{"build_file_id", 4}, {"path", "mods/gone.jar"}, {"upload_status", "Done "}},
  }));
  node->Reply("POST", "/modpacks/" + packID + "/logo", 200, R"({"status":true})");
  // The status sits inside a session object here, while the outcome table in FlowOutcomes has it
  // at the top level. The build id differs from the 77 of init, and the finalize request is still
  // expected to carry 77.
  FinalizeReply(R"({"status":true,"session":{"modpack_status":"published","build_id":78}})");

  auto r = call("PublishPack", Json::array({packID}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)["completed"]) << r->dump();
  EXPECT_EQ((*r)["uploads"]["uploaded"], 3);
  EXPECT_EQ((*r)["uploads"]["skipped"], 1);
  EXPECT_EQ((*r)["uploads"]["failed"], 0);
  // Results are indexed by position in missing_files, so index 3 is the entry that was already
  // done and index 1 the file of 9 MiB + 7 bytes.
  EXPECT_EQ((*r)["uploads"]["files"][3]["mode"], "none");
  EXPECT_EQ((*r)["uploads"]["files"][1]["mode"], "chunked");

  // The rights check, the node list, the probe, init, logo and finalize,
  // each once.
  EXPECT_EQ(api.Hits("/api/profile/moderation-bans"), 1);
  EXPECT_EQ(api.Hits("/modpacks/upload-endpoints"), 1);
  // Only a lower bound, so a repeated probe does not fail the test, unlike a repeated init or
  // finalize.
  EXPECT_GE(node->Hits("/healthz"), 1);
  auto inits = To(*node, "/modpacks/publish/init");
  ASSERT_EQ(inits.size(), 1u);
  auto init = ParseForm(inits[0]);
  EXPECT_EQ(init["modpack_uuid"].text(), packID);
  EXPECT_EQ(init["meta"].filename, "meta.vekta");
  auto sent = mine::modload::DecodeMetaBytes(init["meta"].text());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->PackID, packID);
  // The record is sent with the flag still off. The local copy has it on by the end of the test,
  // so the two states must not be mixed up when the order of the flow changes.
  EXPECT_FALSE(sent->Published);
  auto logos = To(*node, "/modpacks/" + packID + "/logo");
  ASSERT_EQ(logos.size(), 1u);
  auto logo = ParseForm(logos[0]);
  EXPECT_FALSE(logo["file"].data.empty());
  EXPECT_EQ(node->Hits("/modpacks/publish/finalize"), 1);
  // Compared as raw text, so the order of the two keys, the missing spaces and the numeric build
  // id are all part of the expectation.
  EXPECT_EQ(To(*node, "/modpacks/publish/finalize")[0].body, R"({"session_id":"sess-1","build_id":77})");

  // Every file rebuilt from its chunks is the local file.
  auto got = Rebuilt();
  // Three entries, keyed by build file id as text: the fourth file was skipped and must have sent
  // no chunk.
  ASSERT_EQ(got.size(), 3u);
  // Comparing digests keeps a failure message short; comparing the bytes could print megabytes.
  EXPECT_EQ(Sha256Hex(got["1"].bytes), Sha256Hex(local.at("mods/Alpha.jar")));
  EXPECT_EQ(Sha256Hex(got["2"].bytes), Sha256Hex(local.at("config/sub/Beta.TXT")));
  EXPECT_EQ(Sha256Hex(got["3"].bytes), Sha256Hex(local.at("resourcepacks/r.zip")));
  // Part numbers start at 1, and each chunk repeats the total, hence {1, 2} beside {2, 2}.
  EXPECT_EQ(got["2"].parts, (std::vector<int>{1, 2}));
  EXPECT_EQ(got["2"].totals, (std::vector<int>{2, 2}));
  // Completions are looked up by id because several workers may finish in any order; their order
  // of arrival says nothing about which file they belong to.
  std::map<std::string, Json> completes;
  for (auto& c : To(*node, "/modpacks/publish/upload/complete")) {
    auto b = Json::parse(c.body);
    completes[std::to_string(b["build_file_id"].get<int>())] = b;
  }
  ASSERT_EQ(completes.size(), 3u);
  EXPECT_EQ(completes["1"]["upload_token"], "t1");
  EXPECT_EQ(completes["2"]["total_parts"], 2);
  EXPECT_TRUE(Stored(packID).Published);
}

// One pack goes through several publishes in turn: failed uploads, refused inits, then finalize
// answers. The blocks share the node's replies and the stored published flag, so their order
// matters.
TEST_F(Publish, FlowOutcomes) {
  dir = MakePack(packID);
  WriteBytes(dir + "/mods/a.jar", "a");
  Load();
  // Finalize is ready to answer with success before the first publish. The zero hits checked below
  // therefore come from the flow stopping after failed uploads.
  FinalizeReply(R"({"status":true})");

  // Seven files the folder does not hold: five listed, two counted.
  Json seven = Json::array();
  for (int i = 1; i <= 7; ++i) seven.push_back({{"build_file_id", i}, {"path", Sprintf("mods/m%d.jar", i)}});
  InitReply(seven);
  // This method takes an object with packId, while PublishPack takes the bare id.
  auto r = call("PublishLocal", Json::array({{{"packId", packID}}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE((*r)["completed"]);
  const std::string msg = (*r)["message"];
  EXPECT_TRUE(msg.starts_with("upload failed for 7 file(s): mods/m1.jar: no matching file under pack: looked for "
                              "\"m1.jar\" as " +
                              dir + "/mods/m1.jar; mods/m2.jar: "))
      << msg;
  // Seven failures minus the five listed leaves 2.
  EXPECT_TRUE(msg.ends_with("; … и ещё 2")) << msg;
  // Five listed errors and the closing remainder make six pieces; the heading is joined to the
  // first error by a colon and adds none.
  EXPECT_EQ(strings::Split(msg, "; ").size(), 6u);
  EXPECT_EQ(node->Hits("/modpacks/publish/finalize"), 0);
  EXPECT_FALSE(Stored(packID).Published);

  // Init refusals.
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } refusals[] = {
      {"suggested uuid", R"({"error":"uuid taken","message":"m","suggested_uuid":" p-2 "})",
       "uuid taken (suggested_uuid: p-2)"},
      {"fingerprint", R"({"message":"Same FINGERPRINT already published"})",
       "Same FINGERPRINT already published. Измените pack_fingerprint в meta.vekta (RescanFiles) и повторите"},
      {"other", R"({"error":"quota"})", "quota"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    InitReply({}, 409, c.body);
    EXPECT_EQ(callErr("PublishPack", Json::array({packID})), c.error);
  }

  // Finalize answers.
  InitReply(Json::array());
  // A published modpack_status, whatever its capitals, outweighs status false and drops the error
  // text. Otherwise status false fails with the trimmed error, or with a fixed sentence when the
  // error is blank. An answer with neither status nor error counts as success and its trimmed
  // message is kept.
  const struct {
    const char* name;
    std::string body;
    bool completed;
    std::string message;
  } finals[] = {
      {"status false but published", R"({"ok":true,"status":false,"error":"e","modpack_status":"PubLished"})", true,
       ""},
      {"error text", R"({"ok":true,"status":false,"error":" nope ","modpack_status":"review"})", false, "nope"},
      {"blank error", R"({"ok":true,"status":false,"error":"  "})", false, "publish finalize did not succeed"},
      {"no status, no error", R"({"modpack_status":"review","message":" queued "})", true, "queued"},
  };
  for (const auto& c : finals) {
    SCOPED_TRACE(c.name);
    FinalizeReply(c.body);
    // The row before may have set the flag. Without this reset the second row, which expects
    // false, would read the true left by the first. The argument is raw JSON, which is why the id
    // is wrapped in quotes.
    ASSERT_TRUE(svc->setPackPublishedFlag(kx::json::Raw{"\"" + packID + "\""}, false));
    auto f = call("PublishPack", Json::array({packID}));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ((*f)["completed"], c.completed);
    // Reading with a default lets a missing message key count as an empty message.
    EXPECT_EQ((*f).value("message", ""), c.message);
    EXPECT_EQ(Stored(packID).Published, c.completed);
    EXPECT_EQ((*f)["uploads"]["uploaded"], 0);
  }
  // A pack without an icon never sends a logo.
  EXPECT_EQ(node->Hits("/modpacks/" + packID + "/logo"), 0);
}

// Covers two refusals in order of precedence. In both, the node must see no request at all, not
// even a probe.
TEST_F(Publish, DeniedPackSendsNothing) {
  model::Modpack m = Record("Theirs", packID);
  // An author id other than the test account's makes the pack someone else's.
  m.Author = "7";
  MakePack(packID, m);
  Load();
  EXPECT_EQ(callErr("PublishPack", Json::array({packID})),
            "publish denied: only the modpack owner can publish this pack");
  EXPECT_EQ(api.Hits("/api/profile/moderation-bans"), 1);
  EXPECT_TRUE(node->Requests().empty());

  // A ban stops everything before the pack is even read.
  api.Reply("GET", "/api/profile/moderation-bans", 200,
            R"({"status":true,"items":[{"ban_type":"Modpack_Publish","reason":" спам "}]})");
  // The pack still belongs to another author, so getting the ban's reason instead of the ownership
  // error shows that the ban is looked at first. The type matches despite its capitals, and the
  // reason is trimmed.
  EXPECT_EQ(callErr("PublishPack", Json::array({packID})), "спам");
  EXPECT_TRUE(node->Requests().empty());
}

TEST_F(Publish, HiddenPublishKeepsTheBuildWhenHidingFails) {
  MakePack(packID);
  Load();
  InitReply(Json::array());
  FinalizeReply(R"({"status":true})");
  api.Reply("PATCH", "/api/modpacks/" + packID, 500, R"({"status":false,"message":"down"})");
  auto r = call("PublishPackHidden", Json::array({packID}));
  ASSERT_TRUE(r) << r.error().message();
  // The build is already finalized when hiding fails, so the call still reports completion and
  // carries the problem only in message.
  EXPECT_TRUE((*r)["completed"]);
  EXPECT_TRUE(std::string((*r)["message"]).starts_with("Сборка загружена, но скрыть её из каталога не удалось: "))
      << r->dump();
  auto patches = api.Requests();
  // The API also receives the requests of the rights check, so only the PATCH calls are kept.
  // Exactly one shows that a failed hide is not repeated.
  std::erase_if(patches, [](const HttpRequest& q) { return q.method != "PATCH"; });
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"status":"hidden"})");

  api.Reply("PATCH", "/api/modpacks/" + packID, 200, R"({"status":true,"modpack":{"uuid":"pub-1","status":"hidden"}})");
  // Publishes the same pack again with hiding now working; the warning from the first run must not
  // appear.
  r = call("PublishPackHidden", Json::array({packID}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value("message", ""), "");
}

// ------------------------------------------------------------ chunks and workers

class Chunks : public Publish {
 protected:
  // The pack is loaded before it holds any of the test files. The tests add them afterwards, so
  // the uploads must find files written after Load.
  void SetUp() override {
    Publish::SetUp();
    dir = MakePack(packID);
    Load();
  }
  // Calls the upload step alone, without init or finalize. A zero chunk or workers leaves the key
  // out so that the service's default applies, which means this helper cannot send an explicit
  // zero. The ids are padded so that callers can check the trimming.
  Result<Json> Upload(const Json& files, std::int64_t chunk = 0, int workers = 0) {
    Json req = {{"packId", packID}, {"sessionId", " s1 "}, {"buildId", " 9 "}, {"files", files}};
    if (chunk) req["chunkSize"] = chunk;
    if (workers) req["uploadConcurrency"] = workers;
    return call("PublishUploadMissing", Json::array({req}));
  }
};

// Checks how a size is cut into chunks and what total is announced. Each row reuses f.bin with new
// content and a new id.
TEST_F(Chunks, PartsAndTotals) {
  // The chunk size has a floor of 8 MiB: asking for 1 MiB on a 9 MiB file gives 8 + 1, not nine
  // parts. A larger 32 MiB is kept, so 33 MiB gives 32 + 1. An empty file sends no chunk at all.
  const struct {
    const char* name;
    size_t size;
    std::int64_t chunk;
    std::vector<size_t> parts;
  } cases[] = {
      {"exactly 8 MiB", 8 * MiB, 8 * MiB, {8 * MiB}},
      {"8 MiB and a byte", 8 * MiB + 1, 8 * MiB, {8 * MiB, 1}},
      {"empty", 0, 8 * MiB, {}},
      {"1 MiB chunks become 8 MiB", 9 * MiB, 1 * MiB, {8 * MiB, 1 * MiB}},
      {"32 MiB chunks stay", 33 * MiB, 32 * MiB, {32 * MiB, 1 * MiB}},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node keeps the requests of all rows, so the counts taken here mark where this row's own
    // requests begin.
    const size_t chunksBefore = To(*node, "/modpacks/publish/upload/chunk").size();
    const size_t doneBefore = To(*node, "/modpacks/publish/upload/complete").size();
    const std::string data = Pattern(c.size, ++id);
    WriteBytes(dir + "/f.bin", data);
    auto r = Upload(Json::array({{{"build_file_id", id}, {"path", "f.bin"}}}), c.chunk);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["uploaded"], 1) << r->dump();
    EXPECT_EQ((*r)["sessionId"], "s1");
    std::vector<size_t> sizes;
    std::string joined;
    auto chunks = To(*node, "/modpacks/publish/upload/chunk");
    for (size_t i = chunksBefore; i < chunks.size(); ++i) {
      auto f = ParseForm(chunks[i]);
      sizes.push_back(f["chunk"].data.size());
      joined += f["chunk"].text();
      EXPECT_EQ(f["total_parts"].text(), std::to_string(std::max<size_t>(1, c.parts.size())));
      // The number of chunks seen so far must equal the part number, so the parts of one file have
      // to arrive in order.
      EXPECT_EQ(f["part_number"].text(), std::to_string(sizes.size()));
      EXPECT_EQ(f["chunk"].filename, "f.bin");
    }
    EXPECT_EQ(sizes, c.parts);
    // A plain comparison inside EXPECT_TRUE keeps several megabytes out of the failure output.
    EXPECT_TRUE(joined == data);
    auto done = To(*node, "/modpacks/publish/upload/complete");
    ASSERT_EQ(done.size(), doneBefore + 1);
    // The total is never below 1: an empty file has zero chunks, yet it is completed with
    // total_parts 1.
    EXPECT_EQ(Json::parse(done.back().body)["total_parts"], std::max<size_t>(1, c.parts.size()));
  }
}

TEST_F(Chunks, FailedPartStopsItsFileOnly) {
  // 40 MiB is five chunks of 8 MiB, so a failure at the third leaves two that must not be sent.
  WriteBytes(dir + "/big.bin", Pattern(5 * 8 * MiB, 1));
  WriteBytes(dir + "/small.bin", "s");
  std::mutex mu;
  int bigParts = 0;
  onChunk = [&](HttpResponseWriter& w) {
    auto f = ParseForm(w.request());
    std::lock_guard lk(mu);
    // The counter moves only for file 1, because && skips the increment for others. It would also
    // count a repeat of part 3 or a fourth part, so the final value of 3 rules out both.
    if (f["build_file_id"].text() == "1" && ++bigParts == 3) {
      w.WriteHeader(500);
      w.Write(R"({"status":false,"error":"disk full"})");
      return;
    }
    w.Write(R"({"status":true})");
  };
  // One worker takes the files in turn, so small.bin is reached only after both failures, and its
  // success shows that the queue goes on.
  auto r = Upload(Json::array({{{"build_file_id", 1}, {"path", "big.bin"}},
                               {{"build_file_id", 2}, {"path", "missing.bin"}},
                               {{"build_file_id", 3}, {"path", "small.bin"}}}),
                  0, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["uploaded"], 1);
  EXPECT_EQ((*r)["failed"], 2);
  EXPECT_EQ((*r)["files"][0]["status"], "failed");
  EXPECT_EQ((*r)["files"][0]["mode"], "chunked");
  EXPECT_NE(std::string((*r)["files"][0]["error"]).find("disk full"), std::string::npos) << r->dump();
  // The missing file fails during lookup, before an upload mode is chosen, so the key is absent;
  // big.bin failed later and has one.
  EXPECT_FALSE((*r)["files"][1].contains("mode"));
  EXPECT_EQ((*r)["files"][2]["status"], "uploaded");
  EXPECT_EQ(bigParts, 3);
  for (auto& q : To(*node, "/modpacks/publish/upload/complete")) EXPECT_EQ(Json::parse(q.body)["build_file_id"], 3);

  // A size the service expects that the file does not have.
  r = Upload(Json::array({{{"build_file_id", 4}, {"path", "small.bin"}, {"size", 2}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["files"][0]["error"], "size mismatch: local=1 expected=2");
  EXPECT_FALSE((*r)["files"][0].contains("mode"));

  // Nothing to upload: the ids come back trimmed and the folder is not read.
  fs::permissions(dir, fs::perms::none);
  r = Upload(Json::array());
  // Restored before the assertions, since a failed ASSERT returns at once and would leave a folder
  // that cannot be cleaned up.
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_TRUE(r) << r.error().message();
  // Comparing the whole object also shows that no files key is present for an empty list.
  EXPECT_EQ(*r, (Json{{"sessionId", "s1"}, {"buildId", "9"}, {"uploaded", 0}, {"skipped", 0}, {"failed", 0}}));
}

TEST_F(Chunks, WorkersAtOnce) {
  const struct {
    int requested;
    int files;
    int expected;
  } cases[] = {{0, 6, 4}, {100, 18, 16}, {16, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    std::mutex mu;
    std::condition_variable cv;
    int inFlight = 0, most = 0;
    bool opened = false;
    // The first uploads wait until the expected number are in flight, so
    // too few workers stall here and too many show in the maximum.
    onChunk = [&](HttpResponseWriter& w) {
      std::unique_lock lk(mu);
      most = std::max(most, ++inFlight);
      // Stays true once set. With 6 files and 4 workers the last two uploads can never bring the
      // count back to 4, and would sit out the timeout if the condition looked at the current
      // count.
      if (inFlight >= c.expected) opened = true;
      cv.notify_all();
      // The wait gives up the lock so that other handlers can enter. Its 20 second limit turns too
      // few workers into a failed maximum instead of a hang.
      cv.wait_for(lk, std::chrono::seconds(20), [&] { return opened; });
      --inFlight;
      w.Write(R"({"status":true})");
    };
    Json files = Json::array();
    for (int i = 0; i < c.files; ++i) {
      WriteBytes(dir + Sprintf("/w/%d.bin", i), std::to_string(i));
      files.push_back({{"build_file_id", i + 1}, {"path", Sprintf("w/%d.bin", i)}});
    }
    auto r = Upload(files, 0, c.requested);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["uploaded"], c.files);
    EXPECT_EQ(most, c.expected);
    // Results stay in request order.
    for (int i = 0; i < c.files; ++i) EXPECT_EQ((*r)["files"][i]["buildFileId"], std::to_string(i + 1));
  }
  // The handler refers to the mutex, condition variable and counters of the last round, which no
  // longer exist here, so it must not stay installed.
  onChunk = nullptr;
}

// ------------------------------------------------------------ resolution

TEST(PublishPaths, ResolutionTable) {
  kx::testing::TempDir tmp;
  const std::string dir = tmp / "pack";
  // A failed ASSERT inside this lambda leaves only the lambda; the test itself carries on.
  auto put = [&](const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    ASSERT_TRUE(WriteFile(dir + "/" + rel, data));
  };
  put("mods/exact.jar", "e");
  put("a/sub/Moved.JAR", "moved");
  put("x/dup.jar", "aaaa");
  put("y/dup.jar", "bbbbbb");
  // Both files have 4 bytes but different content, so only a hash can tell them apart; the two
  // dup.jar files above differ in size.
  put("p/same.jar", "1111");
  put("q/same.jar", "2222");
  put(".git/hidden.jar", "g");
  put("node_modules/nm.jar", "n");
  put("sub/meta.vekta", "{}");
  put("logs/latest.log", "l");
  put("servers.dat", "s");
  put("one/single.jar", "xyz");
  // The path is padded and ends with a slash on purpose; the index must still hold clean relative
  // paths.
  auto idx = buildPublishPackFileIndex(" " + dir + "/ ");
  ASSERT_TRUE(idx) << idx.error().message();
  // The key is the base name in lower case. The exact comparison also fixes the order of the
  // candidates, x before y.
  EXPECT_EQ(idx->byLowerBase.at("dup.jar"), (std::vector<std::string>{"x/dup.jar", "y/dup.jar"}));
  EXPECT_FALSE(idx->byLowerBase.contains("meta.vekta"));
  EXPECT_FALSE(idx->byLowerBase.contains("hidden.jar"));
  EXPECT_EQ(buildPublishPackFileIndex("  ").error().message(), "empty pack dir");

  // The exact path is tried first, then the base name, narrowed by size and hash. For dup.jar,
  // size 6 leaves only y/dup.jar; for z/same.jar, size 4 fits two files and no hash is given, so
  // the result is an error. "//etc/passwd" loses one slash, is still absolute and is refused.
  const struct {
    const char* name;
    vm::PublishBuildFile f;
    std::string want;  // path under dir, or "!" and the error
  } cases[] = {
      {"exact", {.Path = "mods/exact.jar"}, "mods/exact.jar"},
      {"moved and in capitals", {.Path = "mods/moved.jar"}, "a/sub/Moved.JAR"},
      {"size picks", {.Path = "dup.jar", .Size = 6}, "y/dup.jar"},
      {"hash picks", {.Path = "same.jar", .SHA256 = strings::ASCIIToUpper(Sha256Hex("2222")), .Size = 4}, "q/same.jar"},
      {"ambiguous", {.Path = "z/same.jar", .Size = 4},
       "!ambiguous: 2 different files named \"same.jar\" under pack: looked for \"same.jar\" as " + dir +
           "/z/same.jar"},
      {"single candidate of another size", {.Path = "single.jar", .Size = 99}, "one/single.jar"},
      {"nothing", {.Path = "hidden.jar"},
       "!no matching file under pack: looked for \"hidden.jar\" as " + dir + "/hidden.jar"},
      {"meta never", {.Path = "meta.vekta"}, "!no matching file under pack: looked for \"meta.vekta\" as " + dir +
                                                  "/meta.vekta"},
      {"parent step", {.Path = "../x.jar"}, "!invalid publish file path: \"../x.jar\""},
      {"dot", {.Path = "."}, "!invalid publish file path: \".\""},
      {"two slashes", {.Path = "//etc/passwd"}, "!invalid publish file path: \"/etc/passwd\""},
      {"inner parent stays inside", {.Path = "mods/../mods/exact.jar"}, "mods/exact.jar"},
      {"servers.dat refused", {.Path = "servers.dat"}, "!personal game file is not published: \"servers.dat\""},
      {"personal folder refused", {.Path = "screenshots/a.png"},
       "!personal game file is not published: \"screenshots/a.png\""},
      {"personal candidate skipped", {.Path = "latest.log"},
       "!no matching file under pack: looked for \"latest.log\" as " + dir + "/latest.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolvePublishFilePath(dir, *idx, c.f);
    if (c.want.starts_with("!")) {
      // The streamed value is evaluated only when the assertion fails, that is when r holds a
      // path, so an error result is never dereferenced.
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, dir + "/" + c.want);
    }
  }
  // A candidate among personal files is never picked by base name.
  EXPECT_EQ(pickAmongPublishCandidates(dir, {"logs/latest.log"}, {}).error().message(),
            "no matching file under pack");
  // The resolver accepted single.jar in spite of an expected size of 99, because it was the only
  // candidate. The size is enforced here, before a mode is chosen, hence the empty mode.
  auto [mode, st] = runSinglePublishFileUpload(Context::Background(), dir + "/one/single.jar", "s", 0, {.Size = 99});
  EXPECT_EQ(mode, "");
  EXPECT_EQ(st.error().message(), "size mismatch: local=3 expected=99");
  EXPECT_EQ(publishWorkerCount(0, 10), 4);
  // A negative request counts as none and gives the default of 4, which the two files then limit
  // to 2.
  EXPECT_EQ(publishWorkerCount(-3, 2), 2);
  EXPECT_EQ(publishWorkerCount(100, 40), 16);
}

}  // namespace
}  // namespace kx::server::modpacks::testing
