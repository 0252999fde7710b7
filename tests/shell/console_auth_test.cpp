// The auth console commands of the built executable, end to end in a
// private network namespace: the real Microsoft, Xbox, Minecraft services
// and maker host names answer from loopback fakes behind a test CA, and an
// "xdg-open" first on PATH plays the browser (it follows the authorize
// address to the fake login page, which sends it on to the loopback page
// with the code and the state).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "backend/velkapi/auth/microsoft/login_error.h"
#include "backend/velkapi/auth/ms_fakes.h"
#include "hosted_fixture.h"

namespace kx::launcher::testing {
namespace {

const std::vector<std::string>& AuthHostNames() {
  static const std::vector<std::string> names = {
      "api.kestrova.ru",         "velkapi.net",           "login.microsoftonline.com", "user.auth.xboxlive.com",
      "xsts.auth.xboxlive.com",  "api.minecraftservices.com", "graph.microsoft.com"};
  return names;
}

std::string uniqueTag() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

class ConsoleAuth : public HostedConsoleTest {
 protected:
  ConsoleAuth() : HostedConsoleTest(AuthHostNames()), world(uniqueTag()) {}

  void SetUp() override {
    HostedConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    world.idToken = kx::testing::SignedIDToken(R"({"sub":"e2e","email":"e2e@example.com"})");
    // Both of the maker's bases answer alike, whichever the console picks.
    for (const char* base : {"velkapi.net", "api.kestrova.ru"}) {
      world.Install(Host("login.microsoftonline.com"), Host("user.auth.xboxlive.com"), Host("xsts.auth.xboxlive.com"),
                    Host("api.minecraftservices.com"), Host("graph.microsoft.com"), Host(base));
    }
    const std::string script = bin.Write("xdg-open",
                                         "#!/bin/sh\n"
                                         "exec curl -sS -L -o /dev/null \"$1\"\n");
    ::chmod(script.c_str(), 0755);
    extraEnv.push_back("PATH=" + bin.path() + ":/usr/local/bin:/usr/bin:/bin");
    binary = "kestrova_signin_e2e";
  }

  std::string StoreFile() const { return GameRoot() + "/cache/session_store.json"; }

  std::string TraceText() const {
    std::string all;
    const std::string dir = kx::testing::BinaryDir() + "/logs";
    if (!std::filesystem::is_directory(dir)) return all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("auth-trace-")) all += kx::testing::Slurp(e.path());
    }
    return all;
  }

  void ExpectNoSecrets(const std::string& text, const std::string& where) {
    for (const auto& s : world.Secrets()) {
      EXPECT_EQ(text.find(s), std::string::npos) << where << " holds the secret " << s << "\n" << text;
    }
  }

  kx::testing::TempDir bin;
  kx::testing::MicrosoftWorld world;
};

TEST_F(ConsoleAuth, MicrosoftSignInStatusMakerSignInAndLogout) {
  // Something else holds the first redirect port inside the namespace.
  auto held = ns_->Listen(18080);
  ASSERT_TRUE(held) << held.error().message();

  ConsoleRun signin = Run({"-console", "auth-microsoft"}, "", std::chrono::seconds(120));
  ::close(*held);
  EXPECT_NE(signin.out.find("ok\nofficial_username: " + world.name + "\nofficial_uuid: " + world.uuid + "\n"),
            std::string::npos)
      << signin.out << "\n" << signin.err << "\n" << world.Seen(&kx::testing::MicrosoftWorld::tokenError);
  EXPECT_EQ(world.Seen(&kx::testing::MicrosoftWorld::authorizeRedirect), "http://localhost:52101/auth");
  EXPECT_EQ(world.Seen(&kx::testing::MicrosoftWorld::tokenRedirect), "http://localhost:52101/auth");
  EXPECT_EQ(world.Seen(&kx::testing::MicrosoftWorld::tokenError), "");
  EXPECT_NE(signin.out.find("[microsoft email] дали почту: e2e@example.com | источник: id_token.email"),
            std::string::npos)
      << signin.out;
  EXPECT_TRUE(signin.LoggedLine("[msauth] pkce_start redirect=http://localhost:52101/auth")) << signin.err;
  EXPECT_GE(Handshakes("api.minecraftservices.com"), 1);
  ExpectNoSecrets(signin.out, "standard output");
  ExpectNoSecrets(signin.err, "the log");
  ExpectNoSecrets(TraceText(), "the auth trace");

  ConsoleRun status = Run({"-console", "auth-status"}, "");
  EXPECT_EQ(status.out, "authorized_official: true\nofficial_username: " + world.name + "\nofficial_uuid: " +
                            world.uuid + "\nofficial_has_java: true\n")
      << status.err;
  ConsoleRun whoami = Run({"-console", "auth-whoami"}, "");
  EXPECT_EQ(whoami.out, status.out);

  ConsoleRun maker = Run({"-console", "auth-velkauth", "player@example.com", "secret-pass"}, "");
  EXPECT_EQ(maker.out, "ok\n") << maker.err;
  std::string store = kx::testing::Slurp(StoreFile());
  EXPECT_NE(store.find(world.makerLauncher), std::string::npos) << store;
  EXPECT_EQ(store.find(world.mcAccess), std::string::npos) << "auth-velkauth starts from a cleared session";
  ConsoleRun refused = Run({"-console", "auth-velkauth", "player@example.com", "wrong"}, "");
  EXPECT_TRUE(refused.LoggedLine(R"(error: velkapi login failed: bad | raw={"status":false,"message":"bad"})"))
      << refused.err;
  ConsoleRun usage = Run({"-console", "auth-velkauth"}, "");
  EXPECT_TRUE(usage.LoggedLine("error: usage: auth-velkauth <login_or_email> [password]")) << usage.err;
  // Without a password on the line it is asked for (unseen at a terminal;
  // here standard input is a pipe).
  ConsoleRun asked = Run({"-console", "auth-velkauth", "player@example.com"}, "secret-pass\n");
  EXPECT_EQ(asked.out, "Пароль: ok\n") << asked.err;
  ConsoleRun noAnswer = Run({"-console", "auth-velkauth", "player@example.com"}, "");
  EXPECT_TRUE(noAnswer.LoggedLine("error: EOF")) << noAnswer.err;

  Run({"-console", "auth-velkauth", "player@example.com", "secret-pass"}, "");
  ConsoleRun logout = Run({"-console", "auth-logout"}, "");
  EXPECT_EQ(logout.out, "ok\n") << logout.err;
  store = kx::testing::Slurp(StoreFile());
  for (const auto& s : world.Secrets()) EXPECT_EQ(store.find(s), std::string::npos) << s << "\n" << store;
  EXPECT_EQ(Run({"-console", "auth-status"}, "").out, "authorized_official: false\n");
}

TEST_F(ConsoleAuth, BuildWithoutRegistrationRefusesAndRefusalClearsTheSession) {
  binary = "kestrova";
  ConsoleRun r = Run({"-console", "auth-microsoft"}, "");
  EXPECT_TRUE(r.LoggedLine("error: microsoft constants are empty")) << r.err;
  EXPECT_EQ(r.out, "");

  // The maker refuses the Minecraft token: the sign-in is an error and
  // nothing stays stored.
  binary = "kestrova_signin_e2e";
  world.makerAccepts = false;
  world.makerRefusal = R"({"status":false,"message":"Invalid mskey"})";
  ConsoleRun refused = Run({"-console", "auth-microsoft"}, "", std::chrono::seconds(120));
  EXPECT_TRUE(refused.LoggedLine("error: " + kx::velkapi::auth::microsoft::loginErrorText("invalid_mskey") +
                                 " (velkapi: Invalid mskey)"))
      << refused.err;
  const std::string store = kx::testing::Slurp(StoreFile());
  EXPECT_EQ(store.find(world.mcAccess), std::string::npos) << store;
}

}  // namespace
}  // namespace kx::launcher::testing
