// The catalog front service as the page reaches it, through the shell's
// bindings registry: the proxy switch and connectivity, the installed-path
// lookup, installs serialised per pack, and which calls the window's end
// cancels.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "backend/addons/downloader/manager.h"
#include "backend/addons/uimemory/store.h"
#include "backend/mine/modload/identity_fixture.h"
#include "backend/mine/modload/meta.h"
#include "backend/mine/modload/mods/front.h"
#include "backend/mine/modload/mods/modrinth_fake.h"
#include "backend/mine/modload/pack_fixture.h"
#include "backend/mine/modload/store.h"
#include "platform/webview/bindings.h"
#include "service_bindings.h"

namespace kx::mine::modload::mods {
namespace {

using namespace std::chrono_literals;

// A gate that holds the requests that reach it until opened.
class Gate {
 public:
  // Counts the caller in before blocking it, so WaitArrived can tell that a request is being held.
  // The wait gives up after 120 s and Pass then returns even though the gate is still shut, so a
  // failed test does not hold a request for good.
  void Pass() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lk, 120s, [&] { return open_; });
    // Counted only once the wait is over, and announced while the mutex is still held, so a
    // WaitLeft caller cannot go on before this thread lets go of it.
    ++left_;
    cv_.notify_all();
  }
  // Held requests still run inside Pass after Open: a gate that is about to
  // go out of scope waits for them to be gone.
  bool WaitLeft(int n) {
    // Returns false when fewer than n requests have left within 60 s.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return left_ >= n; });
  }
  // The count is cumulative and never goes down: a request that has already left still counts as
  // arrived. False means that fewer than n came within 60 s.
  bool WaitArrived(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return arrived_ >= n; });
  }
  // Opening is for good. A request that comes later finds open_ set and goes straight through
  // Pass, though it is still counted.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int left_ = 0;
  bool open_ = false;
};

// Members are destroyed in reverse order, so bindings go before the front they were bound to, the
// front before the downloader it was built on, and the fake server last. Keep that order when
// adding a member.
class FrontService : public modload::testing::IdentityFixture {
 protected:
  // The packs are written below root/modpacks before Init is given root, and the environment
  // variable names the fake before any call is made. Both packs carry the author id that the
  // fixture signed in with, 123.
  void SetUp() override {
    IdentityFixture::SetUp();
    SignedInAs(123);
    env.Set("MODRINTH_API_BASE_URL", mr.base());
    for (const char* id : {"A", "B"}) {
      auto m = modload::testing::Record(std::string("Pack ") + id, id);
      m.Author = "123";
      m.MinecraftVersion = "1.20.1";
      m.Modloader.Type = "fabric";
      // Only pack A starts with a file, the one that ResolveInstalledPath looks for. Pack B starts
      // without any.
      if (std::string(id) == "A") {
        model::File f;
        f.Path = "mods/known.jar";
        f.Type = "mod";
        f.Source = "modrinth";
        f.ProjectID = "KNOWN";
        m.Files.push_back(f);
      }
      ASSERT_TRUE(PersistMetaModel(tmp / ("root/modpacks/" + std::string(id)), "test", m));
    }
    ::testing::internal::CaptureStdout();
    // Whatever Init prints is captured and thrown away. The capture has to be ended here, because
    // gtest allows only one stdout capture at a time.
    Init(tmp / "root");
    (void)::testing::internal::GetCapturedStdout();
    launcher::bindMods(bindings, &front);
    for (const char* id : {"M1", "M2", "M3"}) {
      // Each id gets one version and one jar: M1 has version M1-v1 with the file M1.jar, which the
      // fake serves at /cdn/data/M1/versions/M1-v1/M1.jar.
      mr.Project(id, std::string("Mod ") + id);
      mr.Version(id, std::string(id) + "-v1", std::string(id) + ".jar", std::string("jar of ") + id);
    }
  }
  // Arguments go in as the text of a JSON array and the result comes back as JSON text, so a
  // string result still has its quotes: an empty path is two quote characters, not an empty
  // std::string.
  Result<std::string> Call(const std::string& method, const std::string& args) {
    return bindings.Call("mods", "Front", method, args);
  }
  // Every request path the fake saw, in order.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : mr.srv.Requests()) out.push_back(r.path);
    return out;
  }
  // Gives the position of the first match when a path was asked for more than once, and -1 when it
  // never was.
  static long IndexOf(const std::vector<std::string>& v, const std::string& s) {
    auto it = std::ranges::find(v, s);
    return it == v.end() ? -1 : it - v.begin();
  }

  mods::testing::FakeModrinth mr;
  // More than one thread, because a test holds a download for one pack while a download for
  // another pack has to finish.
  downloader::Manager dl{{.threads = 4, .queueCapacity = 1000, .timings = mods::testing::QuickRetries(),
                          .clock = nullptr, .transport = std::make_shared<mods::testing::LoopbackOnly>()}};
  Front front{dl};
  webview::Bindings bindings;
};

// The stub's status decides the connectivity answer: 503 gives directAvailable false and 200 gives
// true. The switch is stored apart from that, as "1" or "0" under modrinth.useProxy, and turning
// the proxy on does not stop the direct check.
TEST_F(FrontService, ProxySwitchAndConnectivity) {
  // Declared before the fake: its handler uses it until the fake is closed.
  int status = 503;
  kx::testing::HttpServer publicAPI;
  publicAPI.Handle("GET", "/v2/tag/game_version", [&](const auto&, auto& w) {
    w.WriteHeader(status);
    w.Write("[]");
  });
  // For as long as this object lives the public API origin is the local stub, so the connectivity
  // check lands on the handler above.
  mods::testing::OriginsScope origins({.publicAPI = publicAPI.url(""), .cdnHost = "cdn.modrinth.com",
                                       .proxyOrigin = "", .zoneDomains = {}});

  ASSERT_TRUE(Call("ModrinthSetUseProxy", "[true]"));
  EXPECT_EQ(uimemory::Get("modrinth.useProxy").value_or(""), "1");
  EXPECT_EQ(Call("ModrinthGetConnectivity", "[]").value_or(""), R"({"directAvailable":false,"useProxy":true})");
  status = 200;
  ASSERT_TRUE(Call("ModrinthSetUseProxy", "[false]"));
  EXPECT_EQ(uimemory::Get("modrinth.useProxy").value_or(""), "0");
  EXPECT_EQ(Call("ModrinthGetConnectivity", "[]").value_or(""), R"({"directAvailable":true,"useProxy":false})");
  // One hit for each connectivity call. The second call asks again and does not reuse the first
  // answer, which is why the changed status shows.
  EXPECT_EQ(publicAPI.Hits("/v2/tag/game_version"), 2);
}

// An unknown pack is an error, while a known pack without the project is a success with an empty
// path. With the fourth argument blank, the project id alone finds the file.
TEST_F(FrontService, ResolveInstalledPath) {
  auto unknown = Call("ResolveInstalledPath", R"(["nope","modrinth","KNOWN","Known"])");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "pack nope not found");
  // The fallback "?" keeps a failed call apart from a successful empty answer.
  EXPECT_EQ(Call("ResolveInstalledPath", R"(["A","modrinth","OTHER","Something else"])").value_or("?"), R"("")");
  EXPECT_EQ(Call("ResolveInstalledPath", R"(["A","modrinth","KNOWN",""])").value_or("?"), R"("mods/known.jar")");
}

TEST_F(FrontService, InstallsIntoOnePackQueueWhileAnotherPackGoesAhead) {
  Gate gate;
  // Only M1's jar is held. The files of M2 and M3 go straight through.
  mr.onFile = [&](const std::string& path) {
    if (path.ends_with("/M1.jar")) gate.Pass();
  };
  std::optional<Result<std::string>> first, second, other;
  std::thread t1([&] { first = Call("ModrinthInstall", R"([{"packId":"A","projectId":"M1"}])"); });
  // The second install into A starts only when the first is known to be in the middle of its
  // download, so their order is fixed.
  ASSERT_TRUE(gate.WaitArrived(1));
  std::thread t2([&] { second = Call("ModrinthInstall", R"([{"packId":"A","projectId":"M2"}])"); });
  std::thread t3([&] { other = Call("ModrinthInstall", R"([{"packId":"B","projectId":"M3"}])"); });
  t3.join();  // pack B finishes while pack A's first install is held
  // The optional shows that the thread stored a result, the inner value that the call succeeded.
  // The message is read only when there is a result and it is an error.
  ASSERT_TRUE(other && *other) << (other && !*other ? other->error().message() : "");
  EXPECT_EQ(IndexOf(Paths(), "/v2/project/M2"), -1) << "the second install into A began before the first ended";
  gate.Open();
  t1.join();
  t2.join();
  ASSERT_TRUE(first && *first) << (first && !*first ? first->error().message() : "");
  ASSERT_TRUE(second && *second) << (second && !*second ? second->error().message() : "");
  auto paths = Paths();
  EXPECT_LT(IndexOf(paths, "/cdn/data/M1/versions/M1-v1/M1.jar"), IndexOf(paths, "/v2/project/M2"));
  std::set<std::string> inA;
  auto packA = GetPack("A");
  ASSERT_TRUE(packA);
  // Both jars must be in the stored record: the second install has to add to what the first one
  // wrote, not replace it.
  for (const auto& f : packA->Modpack.Files) inA.insert(f.Path);
  EXPECT_TRUE(inA.contains("mods/M1.jar") && inA.contains("mods/M2.jar"));
}

TEST_F(FrontService, WindowEndCancelsSearchButNotInstall) {
  auto [window, closeWindow] = WithCancel(Context::Background());
  front.Startup(window);
  Gate searchGate, fileGate;
  // This handler holds the search before it answers, so the list call can end early only through
  // the window's context.
  mr.srv.Handle("GET", "/v2/search", [&](const auto&, auto& w) {
    searchGate.Pass();
    w.Write(R"({"hits":[],"total_hits":0})");
  });
  mr.onFile = [&](const std::string&) { fileGate.Pass(); };

  std::optional<Result<std::string>> list, install;
  std::thread tl([&] { list = Call("ModrinthList", R"([{"query":"x"}])"); });
  std::thread ti([&] { install = Call("ModrinthInstall", R"([{"packId":"B","projectId":"M3"}])"); });
  ASSERT_TRUE(searchGate.WaitArrived(1));
  ASSERT_TRUE(fileGate.WaitArrived(1));
  // Both calls are known to be waiting on the fake by now, so the cancellation meets each of them
  // under way.
  closeWindow();
  // The search gate is still shut here, so the call returns without having had its answer.
  tl.join();
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(*list);
  // The jar is let through only after the window's end, so the install has to finish its download
  // and its record with that context already cancelled.
  fileGate.Open();
  ti.join();
  searchGate.Open();
  ASSERT_TRUE(searchGate.WaitLeft(1));
  ASSERT_TRUE(fileGate.WaitLeft(1));
  ASSERT_TRUE(install && *install) << (install && !*install ? install->error().message() : "");
  EXPECT_EQ(install->value(), R"({"ok":true})");
}

}  // namespace
}  // namespace kx::mine::modload::mods
