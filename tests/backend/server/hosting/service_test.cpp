// The hosting page service through the shell's bindings: every wrapper's
// own limit against a fake that never answers (the limits table scaled
// down), and the trims of the table against a recording fake.
#include "backend/server/hosting/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/velkapi_core/api_fixture.h"
#include "platform/webview/bindings.h"
#include "service_bindings.h"

namespace kx::server::hosting {
namespace {

using namespace std::chrono_literals;

// Arguments for each bound wrapper, as the page would send them.
const std::map<std::string, std::string>& wrapperArgs() {
  // Built once and only read afterwards, so the threads of the limits test may look things up
  // together. Its keys must match the methods in kMethodLimits. A new row there needs an entry
  // here, because at() throws on an unknown key, and inside a thread that ends the whole test
  // program.
  static const std::map<std::string, std::string> args = {
      {"Catalog", "[]"}, {"Availability", "[]"}, {"Price", R"([{"a":1}])"}, {"LoaderVersions", R"(["c","v"])"},
      {"CreateOrder", R"([{"a":1}])"}, {"PayOrder", R"(["o"])"}, {"Order", R"(["o"])"}, {"CancelOrder", R"(["o"])"},
      {"Orders", "[]"}, {"RenewSubscription", R"([1,2,"p"])"}, {"AccessOffer", R"(["a"])"},
      {"AccessBuy", R"(["a","n"])"}, {"Servers", "[]"}, {"Server", R"(["u"])"}, {"Resources", R"(["u"])"},
      {"Status", R"(["u"])"}, {"Metrics", R"(["u"])"}, {"Power", R"(["u","start"])"}, {"Command", R"(["u","c"])"},
      {"Reinstall", R"(["u",null])"}, {"Settings", R"(["u"])"}, {"UpdateSettings", R"(["u",{"a":1}])"},
      {"Backups", R"(["u"])"}, {"CreateBackup", R"(["u","b"])"}, {"BackupLink", R"(["u","b"])"},
      {"ServerIcon", R"(["u","aQ=="])"}, {"ServerIconGet", R"(["u"])"}, {"FilesList", R"(["u","/"])"},
      {"FileContents", R"(["u","/f"])"}, {"FileWrite", R"(["u","/f","x"])"}, {"FileOps", R"(["u",{"op":"x"}])"},
      {"FilePull", R"(["u","http://x","/","f"])"}, {"FileSearch", R"(["u","/","q"])"},
      {"DomainCheck", R"(["d"])"}, {"DomainSet", R"(["u","d"])"}, {"DomainRelease", R"(["u"])"},
      {"CustomDomainCheck", R"(["u","h"])"}, {"CustomDomainSet", R"(["u","h"])"},
      {"CustomDomainDelete", R"(["u"])"}, {"Whitelist", R"(["u"])"}, {"WhitelistAdd", R"(["u","p"])"},
      {"WhitelistRemove", R"(["u","p"])"}, {"ModpackTargets", R"(["m"])"}, {"PinModpack", R"(["u","m"])"},
      {"UnpinModpack", R"(["u"])"}, {"ModpackSync", R"(["u",true])"}, {"Listing", R"(["u"])"},
      {"ListingPublish", R"(["u",{"a":1}])"}, {"ListingDelete", R"(["u"])"},
      {"ListingImage", R"(["u","banner","aQ=="])"}, {"ContentCatalog", R"([{"q":"x"}])"},
      {"ContentDetail", R"(["t","i"])"},
  };
  return args;
}

// Calls the service the way the page does, with a method name and a JSON array of arguments, so
// the decoding of arguments and the encoding of results are tested along with the methods.
class HostingService : public testing::APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
    ServiceOptions o;
    // Limits are counted in units, so a 20 ms unit shrinks them all in proportion: Status, at 15
    // units, gives up after 300 ms.
    o.timings.unit = 20ms;
    svc = std::make_unique<Service>(o);
    // The bindings get a plain pointer and do not own the service. They are declared after svc and
    // so are destroyed before it.
    launcher::bindHosting(bindings, svc.get());
  }
  Result<std::string> Call(std::string_view method, std::string_view args) {
    return bindings.Call("hosting", "Service", method, args);
  }
  std::unique_ptr<Service> svc;
  webview::Bindings bindings;
};

// Each wrapper must fail by its own deadline, neither earlier through some shorter limit on the
// way nor much later.
TEST_F(HostingService, EveryWrapperEndsAtItsOwnLimitAgainstAServerThatNeverAnswers) {
  // The root prefix matches whatever path a wrapper asks for, so no call gets an answer.
  srv.HandlePrefix("", "/", [](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) { w.Hang(); });
  // Catches a row added to only one of the two tables before any thread starts.
  ASSERT_EQ(wrapperArgs().size(), kMethodLimits.size());
  struct Outcome {
    Duration took{};
    std::string error;
  };
  std::map<std::string, Outcome> outcomes;
  // Creates an entry for each row before the threads start. After that the map does not change
  // shape, and each thread writes only through the pointer to its own entry, so no lock is needed.
  for (const auto& row : kMethodLimits) outcomes[std::string(row.method)];
  std::vector<std::thread> calls;
  // The calls wait side by side, so the test takes about as long as the longest limit and not the
  // sum of them.
  for (const auto& row : kMethodLimits) {
    auto* out = &outcomes[std::string(row.method)];
    // row and out are captured by value, because the loop moves on while the thread is still
    // running.
    calls.emplace_back([this, row, out] {
      const auto start = SteadyClock::now();
      auto r = Call(row.method, wrapperArgs().at(std::string(row.method)));
      out->took = SteadyClock::now() - start;
      out->error = r ? "(answered)" : r.error().message();
    });
  }
  // All threads are joined before any outcome is read, which makes their writes visible here.
  for (auto& t : calls) t.join();
  for (const auto& row : kMethodLimits) {
    SCOPED_TRACE(std::string(row.method));
    const auto& o = outcomes[std::string(row.method)];
    const Duration limit = 20ms * row.units;
    EXPECT_EQ(svc->LimitOf(row.method), limit);
    EXPECT_NE(o.error.find("context deadline exceeded"), std::string::npos) << o.error;
    EXPECT_GE(o.took, limit);
    // The upper bound is loose on purpose, as dozens of threads compete for the processor. Status
    // may take from 300 ms up to 3 s.
    EXPECT_LT(o.took, limit * 10);
  }
  // The table itself, as the page's calls are specified.
  EXPECT_EQ(svc->LimitOf("Status"), 15 * 20ms);
  EXPECT_EQ(svc->LimitOf("CreateBackup"), 60 * 20ms);
  EXPECT_EQ(svc->LimitOf("FileOps"), 60 * 20ms);
  EXPECT_EQ(svc->LimitOf("ListingPublish"), 40 * 20ms);
}

// Pins which arguments lose their outer blanks and which travel untouched, by comparing the exact
// target and body of each request.
TEST_F(HostingService, TrimsAsTheTableSays) {
  srv.HandlePrefix("", "/", [](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    // The keys are deliberately out of order. The result below has k before status, which shows
    // that the answer is parsed and written out again and not passed through as raw text.
    w.Write(R"({"status":true,"k":"v"})");
  });
  struct Case {
    std::string method, args, target, body;
  };
  // Ids, actions, nicks and promo codes are trimmed. Console commands, file paths, links, file
  // contents and image data are not, since blanks may belong to them: " /a b " reaches the query
  // as +%2Fa+b+. An empty filter is left out of the catalog query, and a null reinstall request is
  // sent as an empty object.
  const std::vector<Case> cases = {
      {"Command", R"([" u1 ","  say hi  "])", "/api/hosting/servers/u1/command", R"({"command":"  say hi  "})"},
      {"Power", R"([" u1 "," restart "])", "/api/hosting/servers/u1/power", R"({"action":"restart"})"},
      {"FilePull", R"([" u1 "," http://x/a ", " /plugins ", " a.jar "])", "/api/hosting/servers/u1/files-pull",
       R"({"directory":" /plugins ","filename":" a.jar ","url":" http://x/a "})"},
      {"FilePull", R"(["u1","","",""])", "/api/hosting/servers/u1/files-pull",
       R"({"directory":"","filename":"","url":""})"},
      {"LoaderVersions", R"([" fabric "," 1.21 "])", "/api/hosting/cores/fabric/loader-versions?mc=1.21", ""},
      {"FilesList", R"([" u1 "," /a b "])", "/api/hosting/servers/u1/files?directory=+%2Fa+b+", ""},
      {"FileWrite", R"([" u1 "," /f "," x "])", "/api/hosting/servers/u1/files-write",
       R"({"content":" x ","file":" /f "})"},
      {"CreateBackup", R"([" u1 "," nightly "])", "/api/hosting/servers/u1/backups", R"({"name":"nightly"})"},
      {"RenewSubscription", R"([7,1," X "])", "/api/hosting/subscriptions/7/renew",
       R"({"months":1,"promo_code":"X"})"},
      {"AccessBuy", R"([" a1 "," Steve "])", "/api/hosting/access/a1/buy", R"({"nick":"Steve"})"},
      {"ServerIcon", R"([" u1 "," aQ== "])", "/api/hosting/servers/u1/icon", R"({"icon_base64":" aQ== "})"},
      {"ListingImage", R"([" u1 "," banner "," aQ== "])", "/api/hosting/servers/u1/listing-image",
       R"({"image_base64":" aQ== ","type":"banner"})"},
      {"WhitelistRemove", R"([" u1 "," Alex "])", "/api/hosting/servers/u1/whitelist?name=Alex", ""},
      {"ContentDetail", R"([" map "," 7 "])", "/content/item/map/7", ""},
      {"ContentCatalog", R"([{"q":" sky ","type":""}])", "/content/catalog?q=+sky+", ""},
      {"Reinstall", R"([" u1 ",null])", "/api/hosting/servers/u1/reinstall", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    auto r = Call(c.method, c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, R"({"k":"v","status":true})");
    // The calls run one at a time, so the last recorded request belongs to this case.
    auto req = srv.Requests().back();
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, c.body);
  }
}

// Covers methods that have no row in the limits table. The arguments are chosen so that each call
// ends early with an answer of its own, and that answer proves the name leads to the right method.
TEST_F(HostingService, TheOtherMethodsAreBoundToo) {
  struct Case {
    std::string method, args, error;
  };
  // An empty error means the call must succeed, as closing a console that was not opened does. The
  // upload dialog is refused because this fixture gives the service no dialogs.
  const std::vector<Case> cases = {
      {"ConsoleOpen", R"(["  "])", "пустой uuid сервера"},
      {"ConsoleSend", R"(["u1","list"])", "консоль не открыта"},
      {"ConsoleClose", R"(["u1"])", ""},
      {"FileDownload", R"([" ","/a"])", "не указан файл"},
      {"FileUploadDialog", R"(["u1","/"])", "file dialogs are not available"},
      {"FileUploadPaths", R"([" ","/",["/nowhere"]])", ""},
      {"TransferWorld", R"(["u1","pack","a/b"])", "некорректное имя мира"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = Call(c.method, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A blank server id yields zero uploads before the path is looked at, so a file that does not
  // exist causes no error. The result is text because the bindings return JSON.
  EXPECT_EQ(Call("FileUploadPaths", R"([" ","/",["/nowhere"]])").value_or(""), "0");
}

}  // namespace
}  // namespace kx::server::hosting
