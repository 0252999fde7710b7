// The secure-runtime service on Linux: Active is false, every other method
// fails with the one error value, and no process is signalled.
#include "backend/server/secureruntime/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/webview/bindings.h"

namespace kx::server::secureruntime {
namespace {

TEST(SecureRuntime, AnswersThatItIsUnavailable) {
  Service svc;
  EXPECT_FALSE(svc.Active()) << "before Startup";
  svc.Startup(Context::Background());
  EXPECT_FALSE(svc.Active());

  const std::string want = "secure runtime is only available on Windows";
  std::vector<Error> errors;
  auto collect = [&](const auto& r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  };
  collect(svc.Summary());
  collect(svc.Events());
  collect(svc.Processes());
  collect(svc.Network());
  collect(svc.Files());
  collect(svc.Alerts());
  collect(svc.KillProcess(0));
  ASSERT_EQ(errors.size(), 7u);
  for (const Error& e : errors) {
    EXPECT_EQ(e.message(), want);
    EXPECT_TRUE(e.same(ErrUnavailable())) << "one value for every failure";
  }

  // Through the page bridge: the page sees false and the text.
  webview::Bindings b;
  b.Bind("secureruntime", "Service", "Active", &Service::Active, &svc);
  b.Bind("secureruntime", "Service", "Events", &Service::Events, &svc);
  EXPECT_EQ(b.Call("secureruntime", "Service", "Active", "[]").value_or(""), "false");
  auto ev = b.Call("secureruntime", "Service", "Events", "[]");
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), want);
}

TEST(SecureRuntime, KillProcessSignalsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[1]);
    char c;
    // Ends when the test closes its end of the pipe, or on a signal.
    (void)!::read(fds[0], &c, 1);
    ::_exit(0);
  }
  ::close(fds[0]);
  Service svc;
  EXPECT_FALSE(svc.KillProcess(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(svc.KillProcess(0));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child is still running";
  ::close(fds[1]);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended on its own, not by a signal";
}

}  // namespace
}  // namespace kx::server::secureruntime
