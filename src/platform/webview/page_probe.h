#pragma once
// What a test bench reads of a window's page besides what the page shows
// the user: the messages its scripts wrote to the console and the errors
// they left uncaught, and a picture of the page. Only windows opened with
// WindowOptions::captureConsole keep the messages.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace kx::webview {

// One console line of the page. level: "error", "warn", "log", "info",
// "debug", "uncaught" (an error nobody caught), "unhandledrejection" (a
// rejected promise nobody handled) or "resource" (an element whose file
// did not load).
struct ConsoleMessage {
  std::int64_t seq = 0;
  std::string level;
  std::string text;
  // The page's address when it was written.
  std::string url;
  static constexpr auto json_fields() {
    using namespace json;
    return fields(field("seq", &ConsoleMessage::seq), field("level", &ConsoleMessage::level),
                  field("text", &ConsoleMessage::text), field("url", &ConsoleMessage::url));
  }
};

// The messages of one window, across reloads of its page; the newest
// kMax are kept. Safe from any thread.
class ConsoleLog {
 public:
  static constexpr size_t kMax = 5000;
  void Add(std::string level, std::string text, std::string url);
  // Messages whose seq is above since, oldest first.
  std::vector<ConsoleMessage> Since(std::int64_t since) const;

 private:
  mutable std::mutex mu_;
  std::deque<ConsoleMessage> msgs_;
  std::int64_t seq_ = 0;
};

// The script that reports the page's console to the "kxconsole" handler;
// it runs before any script of the page.
std::string ConsoleCaptureScript();

}  // namespace kx::webview
