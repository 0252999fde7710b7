// File transfer against a fake node: what a download accepts and what it
// leaves on disk, progress events and their pace, and batch uploads parsed
// by busboy.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/server/hosting/fixture.h"
#include "backend/server/hosting/service.h"
#include "backend/velkapi/hosting/hosting_fake.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/files.h"
#include "support/digest.h"

namespace kx::server::hosting {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands in for the shell's file dialogs. Each call returns at once with whatever the test last
// put in save or open, and records its title in asked. SaveFile joins title and default name with
// "|", so one string comparison checks both. A blank save or an empty open plays a cancelled
// dialog.
class FakeDialogs final : public Dialogs {
 public:
  Result<std::string> SaveFile(const Context&, const std::string& title, const std::string& defaultName) override {
    asked.push_back(title + "|" + defaultName);
    return save;
  }
  Result<std::vector<std::string>> OpenFiles(const Context&, const std::string& title) override {
    asked.push_back(title);
    return open;
  }
  std::string save;
  std::vector<std::string> open;
  std::vector<std::string> asked;
};

// Folds a result into one string so that a refusal fits a single EXPECT_EQ. A call that succeeds
// by mistake yields "(ok)", which differs from the expected message, and error() is not touched on
// a success.
std::string errText(const Result<std::string>& r) { return r ? "(ok)" : r.error().message(); }

class HostingFiles : public kx::testing::HostingFixture {
 protected:
  // The base class goes first because it points the client at the fake and stores the session.
  // Startup must come before a transfer whose progress a test reads, since events raised earlier
  // are dropped.
  void SetUp() override {
    HostingFixture::SetUp();
    ServiceOptions o;
    o.emit = events.Emitter();
    // The test and the service share this object, so a test can change the next answer after the
    // service has been built.
    o.dialogs = dialogs;
    svc = std::make_unique<Service>(o);
    svc->Startup(Context::Background());
  }
  // Picks one kind of transfer, "download" or "upload", out of the shared progress event, in the
  // order the events were emitted.
  std::vector<json::Value> Progress(const std::string& op) const {
    std::vector<json::Value> out;
    for (auto& e : events.Of("hosting:file:progress"))
      if (e["op"] == op) out.push_back(e);
    return out;
  }
  // Names are sorted because directory_iterator gives no fixed order, and callers compare the
  // whole list.
  std::vector<std::string> LeftIn(const std::string& dir) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::unique_ptr<Service> svc;
};

// Runs the same download over a file that already exists, under good and bad node answers. Success
// must replace the content in full; a failure must leave the old bytes in place. Either way the
// directory ends up with that one file.
TEST_F(HostingFiles, DownloadAcceptsOnlyAWhole200AndNeverHarmsAnExistingFile) {
  const std::string dir = tmp / "dl";
  ASSERT_TRUE(MkdirAll(dir));
  const std::string target = dir + "/chosen.txt";
  struct Case {
    std::string name;
    json::Value control;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"200 with a length", {{"dlStatus", 200}, {"dlSize", 300000}, {"dlNoLength", false}}, ""},
      {"200 without a length", {{"dlStatus", 200}, {"dlSize", 200000}, {"dlNoLength", true}}, ""},
      {"206 refused", {{"dlStatus", 206}}, "нода ответила HTTP 206"},
      {"304 refused", {{"dlStatus", 304}}, "нода ответила HTTP 304"},
      {"cut mid-way", {{"dlStatus", 200}, {"dlSize", 300000}, {"dlNoLength", false}, {"dlCutAfter", 100000}}, "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut is switched off before each case's own settings go in, so a cut set by one case
    // cannot reach the next.
    fake.Control({{"dlCutAfter", -1}});
    fake.Control(c.control);
    // Rewritten for each case, because a successful download before it has replaced the content.
    ASSERT_TRUE(WriteFile(target, "precious"));
    events.Clear();
    // The blanks around the chosen path must be trimmed: the result is compared with the bare
    // target below.
    dialogs->save = " " + target + " ";
    // The remote path mixes both slashes. The name offered in the dialog is the part after the
    // last slash of either kind, r.0.0.mca, while the link request further down still carries the
    // backslashes as %5C.
    auto r = svc->FileDownload(" u1 ", R"( /world\region\r.0.0.mca )");
    EXPECT_EQ(dialogs->asked.back(), "Сохранить файл сервера|r.0.0.mca");
    // Checked before the branch on the outcome, so it holds for refused, cut and completed
    // downloads alike.
    EXPECT_EQ(LeftIn(dir), std::vector<std::string>{"chosen.txt"}) << "no partial file is left behind";
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // The ellipsis marks a case that must fail but whose wording is not pinned down.
      if (c.error != "…") {
        EXPECT_EQ(r.error().message(), c.error);
      }
      EXPECT_EQ(*ReadFile(target), "precious");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, target);
    const std::int64_t size = c.control["dlSize"];
    EXPECT_EQ(*ReadFile(target), std::string(size, 'a'));
    auto p = Progress("download");
    ASSERT_GE(p.size(), 2u);
    // The last event is left out because it differs when no length was sent. For 200000 bytes
    // without a length the running events carry a total of -1, and only the closing one knows the
    // size, with done and total both 200000.
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      EXPECT_EQ(p[i]["total"], c.control["dlNoLength"] ? -1 : size);
      EXPECT_EQ(p[i]["name"], "r.0.0.mca");
      EXPECT_EQ(p[i]["index"], 1);
      EXPECT_EQ(p[i]["count"], 1);
    }
    EXPECT_EQ(p.back()["done"], size);
    EXPECT_EQ(p.back()["total"], size);
  }
  // The log covers all the cases, and they ask for the same file, so looking at the last entry is
  // enough.
  auto asks = fake.Entries("http");
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(asks.back()["path"], "/api/hosting/servers/u1/files-link");
  EXPECT_EQ(asks.back()["query"], "file=%2Fworld%5Cregion%5Cr.0.0.mca");
  auto gets = fake.Entries("node-download");
  ASSERT_FALSE(gets.empty());
  EXPECT_FALSE(gets.back()["headers"].contains("authorization")) << "the node link needs no token";

  // A cancelled dialog touches nothing and asks for no link.
  const size_t before = fake.Entries("http").size();
  // Two blanks trim down to an empty path. That counts as a cancel, which is a success with an
  // empty string and not an error.
  dialogs->save = "  ";
  auto r = svc->FileDownload("u1", "/a.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(fake.Entries("http").size(), before);
  // A blank server id and a blank remote path are refused with the same message.
  EXPECT_EQ(errText(svc->FileDownload(" ", "/a")), "не указан файл");
  EXPECT_EQ(errText(svc->FileDownload("u1", " ")), "не указан файл");
}

// Checks the pace from both sides: too many events would flood the page, too few would make the
// progress look stuck.
TEST_F(HostingFiles, ProgressComesAboutFiveTimesASecond) {
  // 1.5 s of data in 20 ms steps.
  fake.Control({{"dlStatus", 200}, {"dlSize", 75 * 4096}, {"dlChunk", 4096}, {"dlEveryMs", 20}, {"dlNoLength", false}});
  dialogs->save = tmp / "slow.bin";
  // The bounds use the measured time and not the planned 1.5 s, so a slow machine moves them along
  // with the number of reports.
  const auto start = SteadyClock::now();
  auto r = svc->FileDownload("u1", "/slow.bin");
  const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
  ASSERT_TRUE(r) << r.error().message();
  auto p = Progress("download");
  ASSERT_GE(p.size(), 2u);
  // The closing event is not paced, so it is taken off the count.
  const double running = static_cast<double>(p.size() - 1);
  // The first read reports at once, then one report per 200 ms at most.
  EXPECT_LE(running, 1 + took / 0.2 + 1) << running << " reports in " << took << " s";
  // Half of the nominal five per second, which leaves room for late chunks. At 1.5 s the two
  // bounds allow from 4 to 9 running reports.
  EXPECT_GE(running / took, 2.5) << running << " reports in " << took << " s";
}

// Uploads run one after another on one service, and the fake's log keeps growing through the test,
// so later steps look at later entries of it.
TEST_F(HostingFiles, UploadBatches) {
  tmp.Write("up/first.txt", "one");
  tmp.Write("up/third.txt", "three");
  ASSERT_TRUE(MkdirAll(tmp / "up/a folder"));
  // The link handed out already carries a token and a directory of its own. The upload must keep
  // the token and put the caller's directory in place of /old.
  fake.Control({{"nodeStatus", 200}, {"linkQuery", "token=abc&directory=%2Fold"}});

  // The second of three is a folder: the first goes, the third is not tried.
  auto [n, st] = svc->UploadBatch(" u1 ", "/plugins x", {tmp / "up/first.txt", tmp / "up/a folder", tmp / "up/third.txt"});
  // The count comes back beside the error, so the caller still learns how many files reached the
  // server before the batch stopped.
  EXPECT_EQ(n, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a folder: папки загружаются архивом: заархивируйте и распакуйте на сервере");
  auto ups = fake.Entries("node-upload");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["query"], "directory=%2Fplugins+x&token=abc") << "directory replaced, keys sorted";
  EXPECT_FALSE(ups[0]["headers"].contains("authorization"));
  ASSERT_EQ(ups[0]["files"].size(), 1u);
  EXPECT_EQ(ups[0]["files"][0]["field"], "files");
  EXPECT_EQ(ups[0]["files"][0]["filename"], "first.txt");
  EXPECT_EQ(ups[0]["files"][0]["mime"], "application/octet-stream");
  EXPECT_EQ(ups[0]["files"][0]["sha256"], kx::testing::Sha256Hex("one"));
  auto p = Progress("upload");
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back()["name"], "first.txt");
  // "one" is three bytes long. The count of 3 below is the size of the whole batch, although only
  // its first file was sent.
  EXPECT_EQ(p.back()["done"], 3);
  EXPECT_EQ(p.back()["total"], 3);
  EXPECT_EQ(p.back()["index"], 1);
  EXPECT_EQ(p.back()["count"], 3);

  // Blank paths are dropped; an empty directory is the root.
  events.Clear();
  // Blank entries go before the batch is numbered, so the one real path out of three arguments is
  // reported as 1 of 1.
  auto one = svc->FileUploadPaths("u1", "", {"", "   ", tmp / "up/third.txt"});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, 1);
  ups = fake.Entries("node-upload");
  // Clearing the events does not clear the fake's log, so this upload is its second entry.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1]["query"], "directory=%2F&token=abc");
  EXPECT_EQ(ups[1]["files"][0]["sha256"], kx::testing::Sha256Hex("three"));
  p = Progress("upload");
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back()["index"], 1);
  EXPECT_EQ(p.back()["count"], 1);

  // The dialog's choice goes the same way; a cancelled dialog uploads none.
  dialogs->open = {tmp / "up/first.txt"};
  auto viaDialog = svc->FileUploadDialog("u1", "/");
  ASSERT_TRUE(viaDialog);
  EXPECT_EQ(*viaDialog, 1);
  EXPECT_EQ(dialogs->asked.back(), "Загрузить файлы на сервер");
  dialogs->open = {};
  // With -1 as the fallback, a success with zero files can be told from a failure. The blank
  // server id on the next line is likewise a success with nothing sent.
  EXPECT_EQ(svc->FileUploadDialog("u1", "/").value_or(-1), 0);
  EXPECT_EQ(svc->FileUploadPaths(" ", "/", {tmp / "up/first.txt"}).value_or(-1), 0);

  // A refusal carries the start of the node's page, trimmed.
  std::string page = "  <html>" + std::string(2000, 'x') + "</html>";
  fake.Control({{"nodeStatus", 403}, {"nodeBody", page}});
  auto refused = svc->FileUploadPaths("u1", "/", {tmp / "up/first.txt"});
  ASSERT_FALSE(refused);
  // The node's answer is cut to 512 bytes first and trimmed after that. The two leading blanks use
  // up part of the 512, which leaves 510: the six characters of the opening tag and 504 of the
  // x's.
  EXPECT_EQ(refused.error().message(), "first.txt: нода ответила HTTP 403: " + page.substr(2, 510));
}

// A missing Startup silences the progress but does not stop the transfer. The same service then
// reports once it has been started.
TEST_F(HostingFiles, EventsBeforeStartupAreDropped) {
  tmp.Write("e/x.txt", "x");
  ServiceOptions o;
  o.emit = events.Emitter();
  Service early(o);
  auto r = early.FileUploadPaths("u1", "/", {tmp / "e/x.txt"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(events.Count("hosting:file:progress"), 0u);
  early.Startup(Context::Background());
  ASSERT_TRUE(early.FileUploadPaths("u1", "/", {tmp / "e/x.txt"}));
  EXPECT_GT(events.Count("hosting:file:progress"), 0u);
}

}  // namespace
}  // namespace kx::server::hosting
