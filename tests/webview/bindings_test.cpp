#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/webview/bindings.h"

namespace kx::webview {
namespace {

struct Settings {
  std::string language;
  int memoryMb = 0;
  std::optional<bool> notifications;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("language", &Settings::language), field("memory_mb", &Settings::memoryMb),
                  field("notifications", &Settings::notifications, omitempty));
  }
};

// A service shaped like the page-bound ones: methods answering Result,
// Status or plain values, some taking the caller's context.
class Service {
 public:
  Result<Settings> GetSettings() { return settings_; }
  Status SetMemory(int mb) {
    if (mb < 512) return Fail(Errorf("memory %d MB is below the minimum", mb));
    settings_.memoryMb = mb;
    return Ok();
  }
  Result<std::string> Rename(const std::string& from, std::string to) { return from + "->" + to; }
  Result<bool> Cancelled(const Context& ctx) { return ctx.Done(); }
  std::vector<int> Doubles(std::vector<int> in) const {
    for (auto& v : in) v *= 2;
    return in;
  }
  void Touch() { ++touched; }
  Result<int> Throws() { throw std::runtime_error("disk on fire"); }

  Settings settings_{"ru", 2048, true};
  int touched = 0;
};

class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b.Bind("launcherconfig", "Service", "GetSettings", &Service::GetSettings, &svc);
    b.Bind("launcherconfig", "Service", "SetMemory", &Service::SetMemory, &svc);
    b.Bind("launcherconfig", "Service", "Rename", &Service::Rename, &svc);
    b.Bind("launcherconfig", "Service", "Cancelled", &Service::Cancelled, &svc);
    b.Bind("launcherconfig", "Service", "Doubles", &Service::Doubles, static_cast<const Service*>(&svc));
    b.Bind("launcherconfig", "Service", "Touch", &Service::Touch, &svc);
    b.Bind("launcherconfig", "Service", "Throws", &Service::Throws, &svc);
  }
  Service svc;
  Bindings b;
};

TEST_F(BindingsTest, CallsByNameWithJsonArguments) {
  struct Case {
    std::string method;
    std::string args;
    std::string want;  // JSON answer, or the error text when wantErr
    bool wantErr = false;
  };
  const Case cases[] = {
      {"GetSettings", "[]", R"({"language":"ru","memory_mb":2048,"notifications":true})"},
      {"GetSettings", "", R"({"language":"ru","memory_mb":2048,"notifications":true})"},
      {"SetMemory", "[4096]", "null"},
      {"SetMemory", "[100]", "memory 100 MB is below the minimum", true},
      {"Rename", R"(["a","b"])", R"("a-\u003eb")"},  // results are encoded as Go does
      {"Doubles", "[[1,2,3]]", "[2,4,6]"},
      {"Doubles", "[null]", "[]"},
      {"Touch", "[]", "null"},
      {"Rename", R"(["a"])", "received 1 arguments to method 'Rename', expected 2", true},
      {"SetMemory", "[1,2]", "received 2 arguments to method 'SetMemory', expected 1", true},
      {"SetMemory", R"(["x"])", "argument 1: json: cannot unmarshal string into Go value of type int", true},
      {"SetMemory", "{}", "arguments of launcherconfig.Service.SetMemory: json: cannot unmarshal object into Go value of type slice", true},
      {"SetMemory", "[", "arguments of launcherconfig.Service.SetMemory: unexpected end of JSON input", true},
      {"Missing", "[]", R"(unknown bound method "launcherconfig.Service.Missing")", true},
      {"Throws", "[]", "launcherconfig.Service.Throws: disk on fire", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args);
    auto r = b.Call("launcherconfig", "Service", c.method, c.args);
    if (c.wantErr) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(svc.settings_.memoryMb, 4096) << "the failed call must not have changed the setting";
  EXPECT_EQ(svc.touched, 1);
}

TEST_F(BindingsTest, MethodGetsTheCallersContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_EQ(b.Call(ctx, "launcherconfig", "Service", "Cancelled", "[]").value(), "false");
  cancel();
  EXPECT_EQ(b.Call(ctx, "launcherconfig", "Service", "Cancelled", "[]").value(), "true");
}

TEST_F(BindingsTest, ListsMethodsInBindOrderAndRebindReplaces) {
  b.BindFunc("main", "App", "Version", [] { return std::string("1.2.3"); });
  b.BindFunc("launcherconfig", "Service", "Touch", [](const Context&) -> Status { return Fail("replaced"); });
  auto methods = b.Methods();
  ASSERT_EQ(methods.size(), 8u);
  EXPECT_EQ(methods.front().Joined(), "launcherconfig.Service.GetSettings");
  EXPECT_EQ(methods[5].Joined(), "launcherconfig.Service.Touch");
  EXPECT_EQ(methods.back().Joined(), "main.App.Version");
  EXPECT_EQ(b.Call("main", "App", "Version", "[]").value(), R"("1.2.3")");
  EXPECT_EQ(b.Call("launcherconfig", "Service", "Touch", "[]").error().message(), "replaced");
  EXPECT_TRUE(b.Has("main", "App", "Version"));
  EXPECT_FALSE(b.Has("main", "App", "version"));
}

TEST(Bindings, SharedServiceStaysAliveWithTheRegistry) {
  auto svc = std::make_shared<Service>();
  std::weak_ptr<Service> weak = svc;
  Bindings b;
  b.Bind("launcherconfig", "Service", "GetSettings", &Service::GetSettings, svc);
  svc.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(b.Call("launcherconfig", "Service", "GetSettings", "[]").value(),
            R"({"language":"ru","memory_mb":2048,"notifications":true})");
}

}  // namespace
}  // namespace kx::webview
