// The main page in the built launcher against plain pages in a bare web
// view of our shell, in the same run and on the same display:
//  - first paint: from the process's start to the page's "kx:first-paint"
//    mark, against a window that loads a static page of the same size
//    (its HTML, scripts and styles) from the same scheme and marks its
//    first frame;
//  - the downloads panel with 20,000 tasks: time to its first rows, and
//    the 95th percentile of frame costs while it scrolls, against a static
//    HTML table of the same rows scrolled the same way.
// The baselines run as this same program with --static-page <dir>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "core/files.h"
#include "core/strings.h"
#include "frontend_e2e/support/page.h"
#include "platform/proc/process.h"
#include "platform/webview/app.h"
#include "platform/webview/window.h"

namespace kx::e2e {
namespace {

using kx::testing::BinaryDir;
using kx::testing::Slurp;

constexpr int kRuns = 5;
constexpr int kTasks = 20000;
constexpr int kScrollFrames = 240;
constexpr int kScrollStep = 400;  // pixels a frame

std::int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The scroll both lists get: a step a frame, and each frame's own cost.
// The gap from one animation frame to the next would say nothing here:
// frames start on the display's vsync, so under a 60 Hz display every gap
// is a multiple of its 16.7 ms period whatever the page does, and even a
// static table's 95th percentile reads 17 ms. A frame's cost runs instead
// from the first of its scroll events (where a list re-renders on
// scrolling) or its animation-frame callback, which moves the list, to the
// point where the main thread falls idle after the rendering update: a
// message posted from the callback is handled only after that update, and
// it is posted again until one comes back with nothing run before it, so
// work a script deferred to later tasks is counted too. The first frame
// after the list shows is left out.
const char* kScrollJS = R"(
  async function kxScroll(list, frames, step) {
    const next = () => new Promise((r) => requestAnimationFrame(r));
    const channel = new MessageChannel();
    let hop = null;
    channel.port1.onmessage = () => hop();
    // The page's clock ticks in whole milliseconds, so a hop that reads one
    // tick may have crossed a tick with nothing run; and a page that never
    // falls idle ends the frame after a bounded number of hops.
    const idle = () => new Promise((resolve) => {
      let posted, hops = 0;
      hop = () => {
        const now = performance.now();
        if (now - posted < 1.5 || ++hops > 200) resolve(now);
        else { posted = now; channel.port2.postMessage(0); }
      };
      posted = performance.now();
      channel.port2.postMessage(0);
    });
    let scrolledAt = null;
    const onScroll = () => { if (scrolledAt === null) scrolledAt = performance.now(); };
    window.addEventListener('scroll', onScroll, { capture: true, passive: true });
    const costs = [];
    for (let i = 0; i <= frames; i++) {
      await next();
      const start = scrolledAt === null ? performance.now() : scrolledAt;
      list.scrollTop = (list.scrollTop + step) % Math.max(1, list.scrollHeight - list.clientHeight);
      const end = await idle();
      scrolledAt = null;
      if (i > 0) costs.push(end - start);
    }
    window.removeEventListener('scroll', onScroll, { capture: true });
    return costs;
  })";

// The bytes the main page loads before it shows: its HTML and the scripts
// and styles it names.
std::int64_t mainPageBytes() {
  const std::string dist = BinaryDir() + "/frontend/dist";
  const std::string html = Slurp(dist + "/index.html");
  std::int64_t total = static_cast<std::int64_t>(html.size());
  static const std::regex ref(R"re((?:src|href)="/(assets/[^"]+\.(?:js|css))")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it)
    total += static_cast<std::int64_t>(Slurp(dist + "/" + (*it)[1].str()).size());
  return total;
}

// A static page of n bytes in all: a shell of plain HTML, a script and a
// style sheet of the sizes the main page's have, and a mark on its first
// frame.
void writeStaticShell(const std::string& dir, std::int64_t n) {
  std::filesystem::create_directories(dir);
  const std::int64_t scriptBytes = n * 8 / 10, styleBytes = n / 10;
  std::string js = "window.__filler = \"";
  js += std::string(static_cast<size_t>(std::max<std::int64_t>(0, scriptBytes - 40)), 'x');
  js += "\";\n";
  std::string css = ".kx-static { color: #ddd; }\n";
  while (static_cast<std::int64_t>(css.size()) < styleBytes) css += ".f" + std::to_string(css.size()) + "{margin:0}\n";
  std::string html =
      "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"/s.css\">"
      "<script src=\"/s.js\"></script></head><body class=\"kx-static\" style=\"background:#111\">"
      "<header>Kestrova</header><nav>Настройки</nav><main><h1>Настройки</h1><p>";
  const std::int64_t rest = n - static_cast<std::int64_t>(js.size() + css.size() + html.size()) - 400;
  for (std::int64_t i = 0; i < rest / 24; ++i) html += "Память для игры 2048 МБ ";
  html += R"(</p></main><script>
    document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => {
      performance.mark('kx:first-paint');
      const m = performance.getEntriesByName('kx:first-paint')[0];
      window.runtime.EventsEmit('bench:done', JSON.stringify({ mark: performance.timeOrigin + m.startTime }));
    }));
  </script></body></html>)";
  ASSERT_TRUE(WriteFile(dir + "/index.html", html, 0644));
  ASSERT_TRUE(WriteFile(dir + "/s.js", js, 0644));
  ASSERT_TRUE(WriteFile(dir + "/s.css", css, 0644));
}

// The downloads' rows as a plain table in a scrolling box of the panel's
// height, scrolled as the panel is.
void writeStaticTable(const std::string& dir, int height) {
  std::filesystem::create_directories(dir);
  std::string html =
      "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><style>"
      "body{margin:0;background:#111;color:#ddd;font:14px sans-serif}#list{height:" +
      std::to_string(height) +
      "px;overflow:auto}td{height:51px;border-bottom:1px solid #333;padding:0 16px}</style></head><body>"
      "<div id=\"list\"><table><tbody>";
  for (int i = 1; i <= kTasks; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "devworld/task-%05d.bin", i);
    html += std::string("<tr><td>") + name + "</td><td>В очереди</td><td>0 Б / 4 КБ</td></tr>";
  }
  html += "</tbody></table></div><script>";
  html += kScrollJS;
  html += R"(
    document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(async () => {
      const firstRender = performance.now();
      const costs = await kxScroll(document.getElementById('list'), )" +
          std::to_string(kScrollFrames) + ", " + std::to_string(kScrollStep) + R"();
      window.runtime.EventsEmit('bench:done', JSON.stringify({ firstRender, costs }));
    }));
  </script></body></html>)";
  ASSERT_TRUE(WriteFile(dir + "/index.html", html, 0644));
}

// Runs this program's bare window on dir; gives the page's report and the
// Unix time the process was started at.
struct StaticRun {
  json::Value report;
  std::int64_t startedAt = 0;
};
StaticRun runStatic(const std::string& dir) {
  proc::Command cmd;
  cmd.path = "/proc/self/exe";
  cmd.args = {"--static-page", dir};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Discard;
  StaticRun out;
  out.startedAt = nowUnixMs();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
  auto r = proc::Run(ctx, cmd);
  cancel();
  if (!r) {
    ADD_FAILURE() << "static page: " << r.error().message();
    return out;
  }
  for (const auto& line : strings::Split(r->stdoutData, "\n"))
    if (line.starts_with("bench:")) out.report = json::Value::parse(line.substr(6), nullptr, false);
  if (!out.report.is_object()) ADD_FAILURE() << "static page gave no report: " << r->stdoutData;
  return out;
}

class FrontendBench : public PageTest {};

TEST_F(FrontendBench, FirstPaintAndDownloadsScroll) {
  StartWorld();
  ASSERT_TRUE(world().ok());
  const std::int64_t bytes = mainPageBytes();
  ASSERT_GT(bytes, 0);
  const std::string shell = tmp() / "static-shell";
  writeStaticShell(shell, bytes);

  // First paint, each side started afresh kRuns times, alternating; the
  // first run of each warms the disk cache and is not counted.
  std::vector<double> ours, bare;
  for (int run = 0; run <= kRuns; ++run) {
    auto& app = Launch();
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.WaitFirstPaint());
    auto mark = app.Eval("return performance.timeOrigin + performance.getEntriesByName('kx:first-paint')[0].startTime;");
    ASSERT_TRUE(mark.is_number());
    auto base = runStatic(shell);
    ASSERT_TRUE(base.report.is_object());
    if (run == 0) continue;
    ours.push_back(mark.get<double>() - static_cast<double>(app.startedAtUnixMs()));
    bare.push_back(base.report["mark"].get<double>() - static_cast<double>(base.startedAt));
  }
  const double fp = median(ours), fpBase = median(bare);
  std::printf("first paint %.0f ms (static page of %lld bytes %.0f ms): first paint ratio %.2fx (goal 1.50x)\n", fp,
              static_cast<long long>(bytes), fpBase, fp / fpBase);

  // The downloads panel with the queue held still: every file of the world
  // answers only after the run.
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitFirstPaint());
  ASSERT_EQ(world()
                .Call("POST", "/_world/faults",
                      json::Value{{"method", "GET"}, {"path", "/files/blob"}, {"kind", "slow"},
                                  {"delay_ms", 600000}, {"times", 0}}
                          .dump())
                .status,
            200);
  auto q = world().Call("GET", "/files/queue?count=" + std::to_string(kTasks) + "&fail=0").json();
  ASSERT_TRUE(q.is_array());
  for (size_t from = 0; from < q.size(); from += 1000) {
    json::Value part = json::Value::array();
    for (size_t i = from; i < std::min(q.size(), from + 1000); ++i) {
      q[i]["title"] = q[i]["path"];
      part.push_back(q[i]);
    }
    app.QAOk("POST", "/downloads/enqueue", json::Value{{"tasks", part}}.dump());
  }
  ASSERT_TRUE(app.WaitFor("kx.find('[data-testid=status-downloads]').dataset.running === 'true'", "the queue"));
  auto panel = app.Eval(std::string(kScrollJS) + R"(
    const t0 = performance.now();
    kx.click('[data-testid=status-downloads]');
    await kx.waitFor(() => document.querySelectorAll('[data-testid=download-row]').length > 3, 60000);
    await kx.nextFrame();
    const firstRender = performance.now() - t0;
    const list = kx.find('[data-testid=downloads-list]');
    const costs = await kxScroll(list, )" + std::to_string(kScrollFrames) + ", " + std::to_string(kScrollStep) +
                        R"();
    return { firstRender, costs, height: list.clientHeight, rows: list.scrollHeight / 52 };)");
  ASSERT_TRUE(panel.is_object());
  app.Screenshot("panel-scrolled");
  // The table's window alone on the display, as the panel's was.
  QuitLauncher();
  const std::string table = tmp() / "static-table";
  writeStaticTable(table, panel["height"].get<int>());
  auto base = runStatic(table);
  ASSERT_TRUE(base.report.is_object());

  auto frames = [](const json::Value& v) {
    std::vector<double> out;
    for (const auto& d : v) out.push_back(d.get<double>());
    return out;
  };
  const double ourP95 = p95(frames(panel["costs"])), baseP95 = p95(frames(base.report["costs"]));
  std::printf("downloads panel, %d tasks (%.0f rows tall): first render %.0f ms (static table %.0f ms)\n", kTasks,
              panel["rows"].get<double>(), panel["firstRender"].get<double>(),
              base.report["firstRender"].get<double>());
  std::printf("static table p95 frame %.1f ms; p95 frame %.1f ms, scroll ratio %.2fx (goal 16.7 ms, 1.50x)\n",
              baseP95, ourP95, ourP95 / baseP95);
}

// The bare window: our shell's web view on the files of dir, reporting
// what its page sends as "bench:done" on one line of standard output.
int staticPageMain(const std::string& dir) {
  auto files = std::make_shared<webview::MapAssetSource>();
  for (const auto& e : std::filesystem::directory_iterator(dir))
    files->Add(e.path().filename().string(), Slurp(e.path().string()));
  webview::App app;
  webview::WindowOptions opts;
  opts.title = "static";
  opts.width = 1360;
  opts.height = 888;
  opts.frameless = true;
  opts.gpu = webview::GpuPolicy::Never;
  opts.assets = std::make_shared<webview::AssetServer>(files);
  opts.onStartup = [&app](const std::shared_ptr<webview::Window>& w) {
    w->On("bench:done", [&app](const std::string& payload) {
      auto v = json::Value::parse(payload, nullptr, false);
      const std::string line = v.is_string() ? v.get<std::string>() : payload;
      std::printf("bench:%s\n", line.c_str());
      std::fflush(stdout);
      app.Quit();
    });
  };
  app.NewWindow(std::move(opts));
  return app.Run() ? 0 : 1;
}

}  // namespace
}  // namespace kx::e2e

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--static-page") return kx::e2e::staticPageMain(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
