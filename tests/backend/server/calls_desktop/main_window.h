#pragma once
// The main window run in the test's own process, as the calls tests use
// it: the QA stand's environment around a loopback API, and a run that
// hands the window to the test once the page has bound the calls service,
// then quits as the tray's item does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "backend/addons/config/endpoint.h"
#include "launcher_main.h"
#include "launcher_window.h"
#include "main_ui.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "webview/harness.h"

namespace kx::launcher::calltest {

inline void SetQAEnvironment(kx::testing::EnvGuard& env, const kx::testing::TempDir& tmp, const std::string& apiURL,
                             const std::string& instance) {
  env.Set("HOME", tmp / "home");
  env.Set("KESTROVA_QA", "1");
  env.Set("KESTROVA_QA_INSTANCE", instance + std::to_string(::getpid()));
  env.Set("KESTROVA_DATA_DIR", tmp / "data");
  env.Set("KESTROVA_INSTANCES_DIR", tmp / "games");
  env.Set("VELKAPI_URL", apiURL);
  env.Set("KESTROVA_MONITORING_URL", apiURL);
  env.Unset("KESTROVA_LOG_FILE");
  env.Unset("KESTROVA_IPC");
  env.Unset("KESTROVA_WINDOW_ID");
  env.Unset("DEV");
  config::ApplyQAOverrides();
}

inline void RunMainWindow(const std::function<void(webview::Window&)>& drive) {
  using namespace std::chrono_literals;
  using webview::testing::Eval;
  using webview::testing::WaitUntil;
  auto cl = parseCommandLine("kestrova", {}, flag::ErrorHandling::ContinueOnError);
  ASSERT_TRUE(cl);
  std::thread driver([&] {
    [&] {
      ASSERT_TRUE(WaitUntil([] { return getLauncherCtx() != nullptr; }, 60s));
      auto win = getLauncherCtx();
      ASSERT_TRUE(WaitUntil(
          [&] {
            auto ok = Eval(*win, "return !!(window.go && window.go.calls && window.go.calls.Service);");
            return ok && *ok == "true";
          },
          60s));
      drive(*win);
    }();
    quitLauncher();
  });
  auto st = runUIMode(*cl);
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  detail::resetLauncherWindow();
}

}  // namespace kx::launcher::calltest
