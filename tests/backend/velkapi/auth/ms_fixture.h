#pragma once
// What the sign-in tests share: the fakes of ms_fakes.h as the sign-in's
// hosts, the session store in a private game folder (the file form, as QA
// mode keeps it), the maker's fake as the selected endpoint, the auth trace
// in a private folder, the process log and standard output captured, and
// an "xdg-open" first on PATH that records the URL it was given and, when
// asked to, follows it as a browser would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "backend/velkapi/auth/microsoft/authlauncher.h"
#include "backend/velkapi/auth/microsoft/login_error.h"
#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/http/errors.h"
#include "ms_fakes.h"
#include "platform/http/client.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace kx::testing {

namespace ms = velkapi::auth::microsoft;

// Lines of the process log while alive.
class LogCapture {
 public:
  LogCapture() { log::SetCaptureSink(&LogCapture::sink, this); }
  ~LogCapture() { log::SetCaptureSink(nullptr, nullptr); }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  static void sink(std::string_view line, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard lk(self->mu_);
    self->text_.append(line);
    self->text_ += '\n';
  }
  mutable std::mutex mu_;
  std::string text_;
};

// Standard output into a file while alive.
class StdoutCapture {
 public:
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { Stop(); }
  void Stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() {
    std::fflush(stdout);
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  int saved_ = -1;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A free loopback port: bound, then released.
inline int FreePort() { return ClosedLoopbackPort(); }

class MicrosoftSignInTest : public ::testing::Test {
 protected:
  MicrosoftSignInTest() : world(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

  void SetUp() override {
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_DATA_DIR", tmp / "data");
    env.Set("VELKAPI_URL", maker.url());
    config::ApplyQAOverrides();
    savedRoot = velkapi::auth::SetSessionStoreRoot(tmp / "game");

    world.idToken = SignedIDToken(R"({"sub":"sub-1","name":"Steve","email":"player@example.com",)"
                                  R"("preferred_username":"player@example.com"})");
    world.Install(login, xbox, xsts, mc, graph, maker);

    port = FreePort();
    ms::Options o = ms::DefaultOptions();
    o.hosts = {login.url(), xbox.url(), xsts.url(), mc.url(), graph.url()};
    o.clientID = "00000000-0000-4000-8000-00000000c11d";
    o.redirectCandidates = {"http://localhost:" + std::to_string(port) + "/auth"};
    o.timings.serverLinger = std::chrono::minutes(10);
    o.timings.loginWait = std::chrono::seconds(60);
    savedOptions = ms::SetOptions(o);

    savedTrace = ms::authTrace().SetOptions({.dir = tmp / "logs"});

    // The browser: records its URL; follows it with curl when asked.
    std::filesystem::create_directories(tmp / "bin");
    const std::string script = tmp.Write("bin/xdg-open",
                                         "#!/bin/sh\n"
                                         "printf '%s\\n' \"$1\" >> \"$KX_BROWSER_LOG\"\n"
                                         "[ -n \"$KX_BROWSER_FOLLOW\" ] && exec curl -sS -L -o /dev/null \"$1\"\n"
                                         "exit 0\n");
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    env.Set("PATH", tmp / "bin" + ":" + (path ? path : "/usr/bin:/bin"));
    env.Set("KX_BROWSER_LOG", tmp / "browser.log");
    env.Unset("KX_BROWSER_FOLLOW");
    ms::ClearSession();
  }

  void TearDown() override {
    if (auto s = ms::rememberedLoginServer()) s->Close();
    ms::authTrace().SetOptions(savedTrace);
    ms::SetOptions(savedOptions);
    velkapi::auth::SetSessionStoreRoot(savedRoot);
    env.Unset("VELKAPI_URL");
    config::ApplyQAOverrides();
  }

  void Follow() { env.Set("KX_BROWSER_FOLLOW", "1"); }

  void SetOption(const std::function<void(ms::Options&)>& fn) {
    ms::Options o = ms::CurrentOptions();
    fn(o);
    ms::SetOptions(o);
  }

  // The authorize URL the browser was asked to open, once it was.
  std::string OpenedURL() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      std::string s = ReadAll(tmp / "browser.log");
      if (auto nl = s.find('\n'); nl != std::string::npos) return s.substr(0, nl);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the browser was never opened";
    return "";
  }

  // A request to the loopback page.
  http::Response Page(const std::string& pathAndQuery) {
    http::Client c;
    auto r = c.Get(Context::Background(), "http://127.0.0.1:" + std::to_string(port) + pathAndQuery);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : http::Response{};
  }

  std::string TraceText() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "logs")) all += ReadAll(e.path());
    return all;
  }

  void ExpectNoSecrets(const std::string& text, const std::string& where) {
    for (const auto& s : world.Secrets()) {
      EXPECT_EQ(text.find(s), std::string::npos) << where << " holds the secret " << s << "\n" << text;
    }
  }

  EnvGuard env;
  TempDir tmp;
  // Before the fakes, so it outlives them: a request a cancelled refresh
  // left in flight is still answered, into the world, while they close.
  MicrosoftWorld world;
  HttpServer login, xbox, xsts, mc, graph, maker;
  int port = 0;
  std::string savedRoot;
  ms::Options savedOptions;
  DayTraceOptions savedTrace;
};

}  // namespace kx::testing
