// The tray on the GTK loop of a running web-view app: its menu items run
// the callbacks stored at the moment of the click.
#include "internal/app/tray/tray.h"

#include <atomic>
#include <future>

#include "webview/harness.h"

namespace kx::app::tray {
namespace {

using webview::testing::WaitUntil;

// A 1x1 PNG.
const std::string kIcon(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae\x42\x60\x82",
    70);

TEST(Tray, ASecondRegisterChangesTheItemsWithoutASecondIcon) {
  EXPECT_FALSE(Register("", [] {}, [] {})) << "an empty icon is refused";

  webview::App app;
  webview::WindowOptions o;
  o.startHidden = true;
  o.gpu = webview::GpuPolicy::Never;
  app.NewWindow(o);
  std::atomic<int> open1{0}, quit1{0}, open2{0}, quit2{0};

  auto st = webview::testing::RunDriven(app, [&] {
    ASSERT_TRUE(Register(kIcon, [&] { ++open1; }, [&] { ++quit1; }));
    ASSERT_TRUE(WaitUntil([] { return detail::CreatedCount() == 1; }));
    detail::Click(0);
    ASSERT_TRUE(WaitUntil([&] { return open1 == 1; }));
    detail::Click(1);
    ASSERT_TRUE(WaitUntil([&] { return quit1 == 1; }));

    ASSERT_TRUE(Register(kIcon, [&] { ++open2; }, [&] { ++quit2; }));
    detail::Click(0);
    detail::Click(1);
    ASSERT_TRUE(WaitUntil([&] { return open2 == 1 && quit2 == 1; }));
    EXPECT_EQ(open1, 1);
    EXPECT_EQ(quit1, 1);
    EXPECT_EQ(detail::CreatedCount(), 1) << "one icon per process";

    Shutdown();
    Shutdown();
    // Gone: clicks reach nothing.
    detail::Click(0);
    std::promise<void> flushed;
    app.Post([&] { flushed.set_value(); });
    flushed.get_future().wait();
    EXPECT_EQ(open2, 1);
  });
  ASSERT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace kx::app::tray
