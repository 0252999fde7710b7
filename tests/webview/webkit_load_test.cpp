// WebKitGTK comes into the process with its first use, never at start.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <string>

#include "platform/webview/webkit_load.h"

namespace kx::webview {
namespace {

bool webKitMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libwebkit2gtk-4.1.so") != std::string::npos) return true;
  return false;
}

TEST(WebKitLoad, TheFirstCallLoadsItAndEveryCallReachesIt) {
#ifndef __SANITIZE_ADDRESS__  // the sanitizer build loads it at start
  ASSERT_FALSE(webKitMapped()) << "WebKit was loaded at the start of the process";
#endif
  ASSERT_FALSE(WebKitLoaded());
  // Through the table before anything filled it: the call binds, with its
  // arguments and result intact.
  EXPECT_EQ(webkit_get_major_version(), static_cast<guint>(WEBKIT_MAJOR_VERSION));
  EXPECT_TRUE(webKitMapped());
  EXPECT_TRUE(WebKitLoaded());
  EXPECT_EQ(webkit_get_minor_version(), static_cast<guint>(WEBKIT_MINOR_VERSION));
  EXPECT_TRUE(LoadWebKit());
  // Functions of the libraries that come with it, with pointer arguments.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Kx", "1");
  int seen = 0;
  soup_message_headers_foreach(
      h, [](const char* name, const char* value, gpointer n) {
        if (std::string(name) == "X-Kx" && std::string(value) == "1") ++*static_cast<int*>(n);
      },
      &seen);
  EXPECT_EQ(seen, 1);
  soup_message_headers_unref(h);
}

}  // namespace
}  // namespace kx::webview
