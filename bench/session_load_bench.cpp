// LoadSession of a full session (nineteen fields, two of them cut into
// parts) from gnome-keyring, against one `secret-tool lookup` of one key
// from the same store, measured in the same run. The tool's time includes
// starting its process and its own connection to the bus; ours is a
// process that already runs. Goal: ratio <= 0.5, the record unchanged.
//
// Needs a session bus with an unlocked Secret Service: bench/run.sh runs
// it under scripts/test-desktop.sh.
#include <cstdio>
#include <vector>

#include "backend/velkapi/auth/microsoft/mojang.h"
#include "backend/velkapi/auth/session.h"
#include "backend/velkapi_core/full_session.h"
#include "platform/proc/process.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "timing.h"

namespace {

using namespace kx;
using namespace kx::velkapi::auth;
using bench::Median;
using bench::TimeMs;

// The desktop secret store without its bulk read: the key-by-key path,
// shown for comparison.
class KeyByKey final : public Keyring {
 public:
  Status Set(std::string_view s, std::string_view k, std::string_view v) override { return inner_->Set(s, k, v); }
  Result<std::string> Get(std::string_view s, std::string_view k) override { return inner_->Get(s, k); }
  Status Delete(std::string_view s, std::string_view k) override { return inner_->Delete(s, k); }

 private:
  std::shared_ptr<Keyring> inner_ = desktopKeyring();
};

}  // namespace

int main() {
  constexpr int kRuns = 25;
  testing::TempDir dir;
  testing::EnvGuard env;
  env.Unset("KESTROVA_QA");
  SetSessionStoreRoot(dir / "game");
  SetKeyring(nullptr);

  const Session want = testing::FullSession();
  if (!want.SaveSplit() || !want.Save()) {
    std::fprintf(stderr, "session load bench: the secret store refused the session (no session bus?)\n");
    return 1;
  }
  proc::Command tool;
  tool.path = "secret-tool";
  tool.args = {"lookup", "service", std::string(kKeyringService), "username", "LauncherToken"};
  tool.stdoutMode = proc::Output::Capture;

  auto keyByKey = std::make_shared<KeyByKey>();
  std::vector<double> ours, toolMs, byKey;
  bool ok = true;
  for (int i = 0; i < kRuns && ok; ++i) {
    // Alternate so that neither side gets a warmer store.
    ours.push_back(TimeMs([&] { ok = ok && microsoft::LoadSession().value_or(Session{}) == want; }));
    toolMs.push_back(TimeMs([&] {
      auto r = proc::Run(Context::Background(), tool);
      ok = ok && r && r->stdoutData == want.LauncherToken;
    }));
    SetKeyring(keyByKey);
    byKey.push_back(TimeMs([&] { ok = ok && microsoft::LoadSession().value_or(Session{}) == want; }));
    SetKeyring(nullptr);
  }
  if (!ok) {
    std::fprintf(stderr, "session load bench: a run failed or read another record\n");
    return 1;
  }
  std::printf("median of %d runs                 ms    ratio to secret-tool (goal <= 0.5)\n", kRuns);
  std::printf("LoadSession (one bulk read)  %8.2f   %.2f\n", Median(ours), Median(ours) / Median(toolMs));
  std::printf("LoadSession key by key       %8.2f   %.2f\n", Median(byKey), Median(byKey) / Median(toolMs));
  std::printf("secret-tool lookup, one key  %8.2f\n", Median(toolMs));
  return 0;
}
