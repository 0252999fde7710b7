// The clipboard reads on a real X display (the wrapper's Xvfb), with xclip
// owning the CLIPBOARD selection as the other application.
#include "backend/addons/clipboard/clipboard.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>

#include "support/tempdir.h"

extern char** environ;

namespace kx::clipboard {
namespace {

using namespace std::chrono_literals;
using kx::testing::TempDir;

std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// xclip holding the CLIPBOARD selection with one target, in the
// foreground, until the destructor ends it.
class XclipOwner {
 public:
  XclipOwner(const std::string& target, const std::string& file) {
    std::vector<std::string> args{"xclip", "-quiet", "-selection", "clipboard", "-i", file};
    if (!target.empty()) args.insert(args.begin() + 4, {"-t", target});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "xclip", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "xclip could not be started";
    std::string want = target.empty() ? "UTF8_STRING" : target;
    for (int i = 0; i < 250; ++i) {
      if (output("xclip -selection clipboard -o -t TARGETS").find(want) != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "xclip did not take the clipboard";
  }
  ~XclipOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// The GTK main loop on a thread of its own for the suite: the clipboard
// answers only while it runs.
class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    loop_ = std::thread([&ready] {
      static bool ok = gtk_init_check(nullptr, nullptr);
      ready.set_value(ok);
      if (ok) gtk_main();
    });
    gtkReady_ = started.get();
    if (!gtkReady_) loop_.join();
  }
  static void TearDownTestSuite() {
    if (!gtkReady_) return;
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    loop_.join();
  }
  void SetUp() override { ASSERT_TRUE(gtkReady_) << "no display"; }

  // Waits until no clipboard read is in progress on the loop. A read waits
  // in a nested loop that also runs later requests, so a request can be
  // answered while an earlier one still waits; its owner must outlive that
  // wait, or the wait runs into GTK's 30 s selection timeout. An idle that
  // runs at depth 1 runs inside no such wait.
  static void waitForIdleLoop() {
    for (;;) {
      std::promise<int> depth;
      auto got = depth.get_future();
      g_idle_add(
          [](gpointer p) -> gboolean {
            static_cast<std::promise<int>*>(p)->set_value(g_main_depth());
            return G_SOURCE_REMOVE;
          },
          &depth);
      if (got.get() <= 1) return;
    }
  }

  TempDir tmp;
  static inline std::thread loop_;
  static inline bool gtkReady_ = false;
};

TEST_F(ClipboardTest, CopiedFilesContentGivesTheURIs) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"file manager copy", "copy\nfile:///home/u/a%20b.txt\nfile:///home/u/c.png",
       {"file:///home/u/a%20b.txt", "file:///home/u/c.png"}},
      {"cut", "cut\nfile:///x", {"file:///x"}},
      {"blank lines and carriage returns", "copy\r\n\r\n  file:///a \r\n\n\tfile:///b\r\n", {"file:///a", "file:///b"}},
      {"a later copy line is kept", "file:///a\ncopy\n", {"file:///a", "copy"}},
      {"only the verb", "copy\n", {}},
  };
  for (const auto& c : cases) {
    XclipOwner owner("x-special/gnome-copied-files", tmp.Write(std::string(c.name) + ".txt", c.content));
    auto uris = FileURIs();
    ASSERT_TRUE(uris.has_value()) << c.name << ": " << uris.error().message();
    EXPECT_EQ(*uris, c.want) << c.name;
  }
}

TEST_F(ClipboardTest, AURIListIsTakenAsItIs) {
  XclipOwner owner("text/uri-list", tmp.Write("list", "file:///tmp/one.txt\r\nhttps://img.example.test/p.png\r\n"));
  auto uris = FileURIs();
  ASSERT_TRUE(uris.has_value()) << uris.error().message();
  EXPECT_EQ(*uris, (std::vector<std::string>{"file:///tmp/one.txt", "https://img.example.test/p.png"}));
}

// A 3x2 RGBA image with distinct pixels.
GdkPixbuf* sample() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      guchar* p = px + y * stride + x * 4;
      p[0] = static_cast<guchar>(40 * x + 7);
      p[1] = static_cast<guchar>(100 * y + 3);
      p[2] = static_cast<guchar>(x * y * 50);
      p[3] = 255;
    }
  }
  return pb;
}

GdkPixbuf* decodePNG(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pb) g_object_ref(pb);
  g_object_unref(loader);
  return pb;
}

TEST_F(ClipboardTest, AnImageComesBackAsPNGWithTheSamePixels) {
  GdkPixbuf* want = sample();
  std::string file = tmp / "in.png";
  ASSERT_TRUE(gdk_pixbuf_save(want, file.c_str(), "png", nullptr, nullptr));
  XclipOwner owner("image/png", file);

  auto bytes = ImageBytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  ASSERT_GT(bytes->size(), 8u);
  const std::uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(sig), std::end(sig), bytes->begin()));
  GdkPixbuf* got = decodePNG(*bytes);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(got), 3);
  ASSERT_EQ(gdk_pixbuf_get_height(got), 2);
  int gotChannels = gdk_pixbuf_get_n_channels(got);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const guchar* a = gdk_pixbuf_get_pixels(want) + y * gdk_pixbuf_get_rowstride(want) + x * 4;
      const guchar* b = gdk_pixbuf_get_pixels(got) + y * gdk_pixbuf_get_rowstride(got) + x * gotChannels;
      for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(a[ch], b[ch]) << x << "," << y << " channel " << ch;
    }
  }
  g_object_unref(got);
  g_object_unref(want);

  // No URIs in an image.
  auto uris = FileURIs();
  ASSERT_TRUE(uris.has_value());
  EXPECT_TRUE(uris->empty());
}

TEST_F(ClipboardTest, TextOnlyGivesNothing) {
  XclipOwner owner("", tmp.Write("text", "file:///not/a/uri/list\njust some text"));
  auto uris = FileURIs();
  ASSERT_TRUE(uris.has_value()) << uris.error().message();
  EXPECT_TRUE(uris->empty()) << ::testing::PrintToString(*uris);
  auto image = ImageBytes();
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_TRUE(image->empty());
}

TEST_F(ClipboardTest, ConcurrentRequestsGetTheirOwnAnswers) {
  GdkPixbuf* pb = sample();
  std::string file = tmp / "img.png";
  ASSERT_TRUE(gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
  XclipOwner owner("image/png", file);
  std::vector<Result<std::vector<std::string>>> uris(4, Fail("not run"));
  std::vector<Result<std::vector<std::uint8_t>>> images(4, Fail("not run"));
  std::vector<std::thread> threads;
  // The main loop answers the eight one after another: on a loaded machine
  // the last may wait past the default limit. The answers are the point
  // here, not the time, so the limit is ten times wider.
  const Options patient{std::chrono::seconds(20)};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { uris[i] = FileURIs(patient); });
    threads.emplace_back([&, i] { images[i] = ImageBytes(patient); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(uris[i].has_value()) << uris[i].error().message();
    EXPECT_TRUE(uris[i]->empty());
    ASSERT_TRUE(images[i].has_value()) << images[i].error().message();
    EXPECT_EQ(*images[i], *images[0]);
    EXPECT_FALSE(images[i]->empty());
  }
}

TEST_F(ClipboardTest, ABusyMainLoopTimesOutAndTheLateAnswerIsDropped) {
  XclipOwner owner("x-special/gnome-copied-files", tmp.Write("files", "copy\nfile:///late"));
  // Hold the main loop until the request has given up.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  } gate;
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* g = static_cast<Gate*>(p);
        std::unique_lock lk(g->mu);
        g->cv.wait(lk, [&] { return g->open; });
        return G_SOURCE_REMOVE;
      },
      &gate);
  auto uris = FileURIs(Options{150ms});
  ASSERT_FALSE(uris.has_value());
  EXPECT_EQ(uris.error().message(), "clipboard: timeout");
  {
    std::lock_guard lk(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();

  // The loop runs the abandoned request, then serves the next one.
  auto next = FileURIs();
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(*next, std::vector<std::string>{"file:///late"});
  waitForIdleLoop();
}

}  // namespace
}  // namespace kx::clipboard
