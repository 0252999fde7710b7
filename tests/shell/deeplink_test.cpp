// Deep links against a window's event bus without a display: the page
// sink records what the page would get.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/app/deeplink/deeplink.h"

namespace kx::app::deeplink {
namespace {

using namespace std::chrono_literals;

// Plays the page for one bus: the sink it installs turns each event into a single string, name,
// space, payload, and appends it under the mutex, since events may arrive from another thread than
// the test's. The sink captures this object, so it must stay in place for as long as the bus can
// still emit.
class PageSide {
 public:
  explicit PageSide(webview::EventBus& bus) {
    bus.SetPageSink([this](const std::string& name, std::string payload) {
      std::lock_guard lk(mu_);
      got_.push_back(name + " " + payload);
      cv_.notify_all();
    });
  }
  // Returns when n events are recorded or the limit runs out, with whatever is there either way. A
  // missing event therefore shows as a failed comparison instead of a hang, and extra events
  // already recorded are returned too.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    // The condition is tested before the first sleep, so events recorded before the call count.
    cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  // Does not wait, so it suits checks that nothing has come, or that a call delivered before
  // returning.
  std::vector<std::string> Now() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// The recorded line expected for a link the player was not marked as asking for: the event's
// second field keeps its default, and the JSON then holds the url alone.
std::string open(const std::string& url) { return std::string(kOpenEvent) + " " + json::Marshal(Event{url}); }

TEST(DeepLinks, HeldUntilThePageIsReadyThenDeliveredInOrder) {
  Links links;
  webview::EventBus bus;
  PageSide page(bus);
  links.RegisterReadyEvent(&bus);
  // "-dev" is no link and is passed over, so three links are held out of four arguments.
  links.HandleArgs(&bus, {"-dev", "kestrova://chat/open/7", "kestrova://play/12?session=ab", "kestrova://chat/window/9"});
  EXPECT_TRUE(page.Now().empty()) << "nothing reaches the page before it is ready";

  bus.EmitFromPage(kReadyEvent, "");
  EXPECT_EQ(page.WaitFor(3), (std::vector<std::string>{open("kestrova://chat/open/7"),
                                                       open("kestrova://play/12?session=ab"),
                                                       open("kestrova://chat/window/9")}));
  // A link after "ready" goes out at once; a second "ready" (a reload)
  // repeats nothing.
  EXPECT_TRUE(links.HandleURL(&bus, "kestrova://call/join/c-1"));
  // Read without waiting: the three held links plus this one make four, so the link must reach the
  // sink before HandleURL returns.
  EXPECT_EQ(page.Now().size(), 4u);
  EXPECT_EQ(page.Now().back(), open("kestrova://call/join/c-1"));
  bus.EmitFromPage(kReadyEvent, "");
  EXPECT_TRUE(links.HandleURL(&bus, "kestrova://server/5"));
  // Had the second "ready" replayed the earlier links, they would stand before server/5 and break
  // this exact list.
  EXPECT_EQ(page.WaitFor(5), (std::vector<std::string>{open("kestrova://chat/open/7"),
                                                       open("kestrova://play/12?session=ab"),
                                                       open("kestrova://chat/window/9"),
                                                       open("kestrova://call/join/c-1"),
                                                       open("kestrova://server/5")}));
}

// Only a start with the card's flag says the player asked; a link that
// merely holds the flag's text, or a start without it, does not.
TEST(DeepLinks, TheCardsFlagMarksItsLinksAsAsked) {
  struct Case {
    std::vector<std::string> args;
    bool asked;
  };
  // One or two dashes and surrounding spaces are accepted, but the flag must be a whole argument
  // of its own: "--from-cards" and the text inside a link leave the mark off.
  const std::vector<Case> cases = {
      {{"--from-card", "kestrova://chat/window/9"}, true},
      {{" -from-card ", "kestrova://chat/window/9"}, true},
      {{"kestrova://chat/window/9"}, false},
      {{"-dev", "kestrova://chat/window/9"}, false},
      {{"kestrova://chat/window/9?--from-card"}, false},
      {{"--from-cards", "kestrova://chat/window/9"}, false},
  };
  for (const auto& c : cases) {
    Links links;
    webview::EventBus bus;
    PageSide page(bus);
    links.MarkReady(&bus);
    links.HandleArgs(&bus, c.args);
    const std::string url = c.args.back();
    EXPECT_EQ(page.WaitFor(1), std::vector<std::string>{std::string(kOpenEvent) + " " + json::Marshal(Event{url, c.asked})})
        << c.args.front();
  }
  EXPECT_EQ(json::Marshal(Event{"kestrova://chat/open/1"}), R"({"url":"kestrova://chat/open/1"})");
  EXPECT_EQ(json::Marshal(Event{"kestrova://chat/window/1", true}), R"({"url":"kestrova://chat/window/1","asked":true})");
}

TEST(DeepLinks, OnlyLinksOfTheSchemeAreTaken) {
  struct Case {
    const char* arg;
    bool taken;
    const char* delivered;
  };
  // Letter case and outer blanks do not matter for recognising the scheme, yet only the blanks are
  // removed: the delivered link keeps its capitals.
  const Case cases[] = {
      {"  KESTROVA://Chat/Open/42 \t", true, "KESTROVA://Chat/Open/42"},
      {"KeStRoVa://modpack/abc", true, "KeStRoVa://modpack/abc"},
      {"--show-friends", false, ""},
      {"/home/user/pack.mrpack", false, ""},
      {"https://kestrova.example/chat/open/1", false, ""},
      {"kestrova", false, ""},
      {"kestrova-x://chat", false, ""},
      {"%zz://chat", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(IsKestrovaURL(c.arg), c.taken);
    Links links;
    webview::EventBus bus;
    PageSide page(bus);
    links.MarkReady(&bus);
    EXPECT_EQ(links.HandleURL(&bus, c.arg), c.taken);
    if (c.taken) EXPECT_EQ(page.WaitFor(1), std::vector<std::string>{open(c.delivered)});
    else EXPECT_TRUE(page.Now().empty());
  }
}

TEST(DeepLinks, WithoutAContextLinksWait) {
  Links links;
  links.MarkReady(nullptr);  // no context: not ready
  // The link is accepted, hence true, although there is no bus to send it on yet.
  EXPECT_TRUE(links.HandleURL(nullptr, "kestrova://profile/3"));
  webview::EventBus bus;
  PageSide page(bus);
  EXPECT_TRUE(links.HandleURL(&bus, "kestrova://profile/4"));
  EXPECT_TRUE(page.Now().empty());
  links.MarkReady(&bus);
  // Both links go out on the bus given to MarkReady, oldest first, including the one that was
  // handed over with a null bus.
  EXPECT_EQ(page.WaitFor(2), (std::vector<std::string>{open("kestrova://profile/3"), open("kestrova://profile/4")}));
}

}  // namespace
}  // namespace kx::app::deeplink
