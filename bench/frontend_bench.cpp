// The main page in the built launcher against plain pages in a bare web
// view of our shell, in the same run and on the same display:
//  - first paint: from the process's start to the page's "kx:first-paint"
//    mark, against a window that loads a static page of the same size
//    (its HTML, scripts and styles) from the same scheme and marks its
//    first frame;
//  - the downloads panel with 20,000 tasks: time to its first rows, and
//    the 95th percentile of frame costs while it scrolls, against a static
//    HTML table of the same rows scrolled the same way;
//  - the library with 500 packs (its grid of tiles) and a pack's mod list
//    of 2,000 files, each scrolled against a static page of the same
//    tiles or rows in a box of the same height.
// The baselines run as this same program with --static-page <dir>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>

#include "core/files.h"
#include "core/goformat.h"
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
// The downloads panel and its table scroll in turns, each turn after
// frames of its own to warm up.
constexpr int kRounds = 5;
constexpr int kWarmFrames = 30;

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
// work a script deferred to later tasks is counted too. The first warm
// frames are scrolled but not counted (at least the first after the list
// shows). Given parts, each counted frame's cost is split there into the
// scroll's handlers (up to the animation-frame callback, which runs after
// them in the same rendering update) and the rest: style, layout, paint.
// Given frameEnd, it is called at each frame's end with whether it counts.
const char* kScrollJS = R"(
  async function kxScroll(list, frames, step, warm = 1, parts = null, frameEnd = null) {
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
    for (let i = 0; i < warm + frames; i++) {
      await next();
      const callback = performance.now();
      const start = scrolledAt === null ? callback : scrolledAt;
      list.scrollTop = (list.scrollTop + step) % Math.max(1, list.scrollHeight - list.clientHeight);
      const end = await idle();
      scrolledAt = null;
      if (frameEnd) frameEnd(i >= warm);
      if (i < warm) continue;
      costs.push(end - start);
      if (parts) parts.push({ handlers: callback - start, rendering: end - callback });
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

// A static page that scrolls a box of the given height holding body the
// way the page's lists are scrolled, and reports its first frame's time and
// the scroll's frame costs, the first warm frames left out.
void writeStaticScroll(const std::string& dir, int height, const std::string& style, const std::string& body,
                       int warm = 1) {
  std::filesystem::create_directories(dir);
  std::string html =
      "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><style>"
      "body{margin:0;background:#111;color:#ddd;font:14px sans-serif}#list{height:" +
      std::to_string(height) + "px;overflow:auto}" + style + "</style></head><body><div id=\"list\">" + body +
      "</div><script>";
  html += kScrollJS;
  html += R"(
    document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(async () => {
      const firstRender = performance.now();
      const parts = [];
      const costs = await kxScroll(document.getElementById('list'), )" +
          std::to_string(kScrollFrames) + ", " + std::to_string(kScrollStep) + ", " + std::to_string(warm) + R"(, parts);
      window.runtime.EventsEmit('bench:done', JSON.stringify({ firstRender, costs, parts }));
    }));
  </script></body></html>)";
  ASSERT_TRUE(WriteFile(dir + "/index.html", html, 0644));
}

// The downloads' rows as a plain table in a scrolling box of the panel's
// height, scrolled as the panel is.
void writeStaticTable(const std::string& dir, int height) {
  std::string rows = "<table><tbody>";
  for (int i = 1; i <= kTasks; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "devworld/task-%05d.bin", i);
    rows += std::string("<tr><td>") + name + "</td><td>В очереди</td><td>0 Б / 4 КБ</td></tr>";
  }
  rows += "</tbody></table>";
  writeStaticScroll(dir, height, "td{height:51px;border-bottom:1px solid #333;padding:0 16px}", rows, kWarmFrames);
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

std::vector<double> numbers(const json::Value& v) {
  std::vector<double> out;
  for (const auto& d : v) out.push_back(d.get<double>());
  return out;
}

// The parts of many frames' costs, summed up as "median / p95".
struct Frames {
  std::vector<double> handlerMs, renderingMs;
  void Add(const json::Value& parts) {
    for (const auto& p : parts) {
      handlerMs.push_back(p["handlers"].get<double>());
      renderingMs.push_back(p["rendering"].get<double>());
    }
  }
  static std::string Sum(const std::vector<double>& v) { return Sprintf("%.1f / %.1f", median(v), p95(v)); }
  std::string handlers() const { return Sum(handlerMs); }
  std::string rendering() const { return Sum(renderingMs); }
};

class FrontendBench : public PageTest {};

// A list of the page and its static page take turns, each scrolled alike
// after frames of its own to warm up, so that what else the machine does
// meanwhile falls on both: each round's p95 frames and their ratio are
// printed, and all counted frames of both sides given. The launcher stays:
// under the static page's window it draws nothing, and it draws again once
// that window is gone.
struct Turns {
  std::vector<double> ours, theirs;
  Frames ourParts, theirParts;
  double staticFirstRender = 0;
};
Turns scrollInTurns(Launcher& app, const std::string& listSelector, const std::string& staticDir) {
  const std::string scroll = std::string(kScrollJS) + R"(
    const parts = [];
    const costs = await kxScroll(kx.find()" + json::Marshal(listSelector) + "), " + std::to_string(kScrollFrames) + ", " +
                             std::to_string(kScrollStep) + ", " + std::to_string(kWarmFrames) + R"(, parts);
    return { costs, parts };)";
  Turns out;
  for (int round = 1; round <= kRounds; ++round) {
    auto base = runStatic(staticDir);
    if (!base.report.is_object()) return out;
    if (round == 1) out.staticFirstRender = base.report["firstRender"].get<double>();
    auto r = app.Eval(scroll);
    if (!r.is_object()) {
      ADD_FAILURE() << r.dump();
      return out;
    }
    const auto a = numbers(r["costs"]), b = numbers(base.report["costs"]);
    std::printf("  round %d: static p95 frame %.1f ms, ours %.1f ms, ratio %.2fx\n", round, p95(b), p95(a), p95(a) / p95(b));
    out.ours.insert(out.ours.end(), a.begin(), a.end());
    out.theirs.insert(out.theirs.end(), b.begin(), b.end());
    out.ourParts.Add(r["parts"]);
    out.theirParts.Add(base.report["parts"]);
  }
  return out;
}

void printTurns(const char* ours, const char* theirs, const Turns& t) {
  std::printf("  where a frame goes (median / p95 ms): %s's scroll handlers %s, rendering %s; %s's scroll handlers %s, "
              "rendering %s\n",
              ours, t.ourParts.handlers().c_str(), t.ourParts.rendering().c_str(), theirs,
              t.theirParts.handlers().c_str(), t.theirParts.rendering().c_str());
  const double mine = p95(t.ours), base = p95(t.theirs);
  std::printf("%s p95 frame %.1f ms; %s p95 frame %.1f ms, scroll ratio %.2fx (goal 16.7 ms, 1.50x)\n", theirs, base,
              ours, mine, mine / base);
}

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
  auto panel = app.Eval(R"(
    const t0 = performance.now();
    kx.click('[data-testid=status-downloads]');
    await kx.waitFor(() => document.querySelectorAll('[data-testid=download-row]').length > 3, 60000);
    await kx.nextFrame();
    const list = kx.find('[data-testid=downloads-list]');
    return { firstRender: performance.now() - t0, height: list.clientHeight, rows: list.scrollHeight / 52 };)");
  ASSERT_TRUE(panel.is_object());
  const std::string table = tmp() / "static-table";
  writeStaticTable(table, panel["height"].get<int>());

  const Turns turns = scrollInTurns(app, "[data-testid=downloads-list]", table);
  ASSERT_FALSE(turns.ours.empty());
  app.Screenshot("panel-scrolled");
  QuitLauncher();

  std::printf("downloads panel, %d tasks (%.0f rows tall): first render %.0f ms (static table %.0f ms)\n", kTasks,
              panel["rows"].get<double>(), panel["firstRender"].get<double>(), turns.staticFirstRender);
  printTurns("panel", "static table", turns);
}

// The library's grid with 500 packs and a pack's mod list with 2,000 files,
// each scrolled as the downloads panel is, against static pages of the same
// tiles and rows.
TEST_F(FrontendBench, LibraryOf500PacksAndAModListOf2000Files) {
  constexpr int kPacks = 500, kMods = 2000;
  StartWorld();
  ASSERT_TRUE(world().ok());
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitFirstPaint());
  auto made = app.Eval("const ids = [];"
                       "for (let i = 0; i < " + std::to_string(kPacks) + "; i++)"
                       "  ids.push((await window.go.modpacks.Service.Create({name: 'Сборка ' + (i + 1), minecraftVersion: '1.21.1'})).packId);"
                       "return ids;",
                       std::chrono::milliseconds(600000));
  ASSERT_TRUE(made.is_array() && made.size() == static_cast<size_t>(kPacks)) << made.dump();
  const std::string first = made[0].get<std::string>();
  const std::string dir = app.Eval("return (await window.go.modpacks.Service.GetFull(" + json::Marshal(first) + ")).dir;").get<std::string>();
  std::filesystem::create_directories(dir + "/mods");
  for (int i = 1; i <= kMods; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/mods/mod-%04d-1.0.0.jar", i);
    ASSERT_TRUE(WriteFile(dir + name, std::string(static_cast<size_t>(100 + i % 900), 'j'), 0644));
  }

  auto library = app.Eval(R"(
    const t0 = performance.now();
    kx.click('[data-testid=nav-library]');
    await kx.waitFor(() => document.querySelector('[data-testid=library-packs]')?.dataset.count === ')" +
                          std::to_string(kPacks) + R"(', 60000);
    await kx.waitFor(() => document.querySelectorAll('[data-testid=library-pack]').length > 3, 60000);
    await kx.nextFrame();
    const firstRender = performance.now() - t0;
    const list = kx.find('[data-testid=library-grid]');
    return { firstRender, height: list.clientHeight, width: list.clientWidth,
             cols: document.querySelector('.library-grid__row')?.children.length ?? 4 };)");
  ASSERT_TRUE(library.is_object()) << library.dump();

  // The same tiles as plain HTML, in a box of the height ours has.
  const int cols = std::max(1, library["cols"].get<int>());
  std::string tiles = "<div class=\"g\">";
  for (int i = 1; i <= kPacks; ++i)
    tiles += "<article><div class=\"i\">С</div><strong>Сборка " + std::to_string(i) +
             "</strong><span>1.21.1 · Vanilla</span><span>Не запускалась</span><button>Играть</button></article>";
  tiles += "</div>";
  const std::string grid = tmp() / "static-grid";
  writeStaticScroll(grid, library["height"].get<int>(),
                    ".g{display:grid;grid-template-columns:repeat(" + std::to_string(cols) +
                        ",1fr);gap:16px;padding:16px}article{height:230px;background:#1c1c22;border-radius:12px;"
                        "display:flex;flex-direction:column;gap:6px;padding:16px}.i{width:64px;height:64px;"
                        "background:#333;border-radius:12px}",
                    tiles, kWarmFrames);
  std::printf("library, %d packs:\n", kPacks);
  const Turns gridTurns = scrollInTurns(app, "[data-testid=library-grid]", grid);
  ASSERT_FALSE(gridTurns.ours.empty());
  app.Screenshot("library-scrolled");

  auto mods = app.Eval(R"(
    kx.find('[data-testid=library-grid]').scrollTop = 0;
    const tile = '[data-testid=library-pack][data-pack-id=")" + first + R"("]';
    await kx.waitFor(() => document.querySelector(tile), 60000);
    kx.click(tile);
    await kx.waitFor(() => document.querySelector('[data-testid=pack-tab-mods]'), 60000);
    const t0 = performance.now();
    kx.click('[data-testid=pack-tab-mods]');
    await kx.waitFor(() => document.querySelectorAll('[data-testid=pack-file]').length > 3, 60000);
    await kx.nextFrame();
    const firstRender = performance.now() - t0;
    const list = kx.find('[data-testid=pack-files]');
    return { firstRender, height: list.clientHeight, rows: Math.round(list.scrollHeight / 56) };)");
  ASSERT_TRUE(mods.is_object()) << mods.dump();

  std::string rows = "<table><tbody>";
  for (int i = 1; i <= kMods; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "mod-%04d-1.0.0.jar", i);
    rows += std::string("<tr><td><strong>") + name + "</strong><br><span>1 КБ</span></td><td><button>Выключить</button>"
            "<button>Удалить</button></td></tr>";
  }
  rows += "</tbody></table>";
  const std::string table = tmp() / "static-mods";
  writeStaticScroll(table, mods["height"].get<int>(), "td{height:55px;border-bottom:1px solid #333;padding:0 16px}", rows,
                    kWarmFrames);
  std::printf("mod list, %d files (%d rows):\n", kMods, mods["rows"].get<int>());
  const Turns modTurns = scrollInTurns(app, "[data-testid=pack-files]", table);
  ASSERT_FALSE(modTurns.ours.empty());
  app.Screenshot("mods-scrolled");
  QuitLauncher();

  std::printf("library, %d packs: first render %.0f ms (static grid %.0f ms)\n", kPacks,
              library["firstRender"].get<double>(), gridTurns.staticFirstRender);
  printTurns("library", "static grid", gridTurns);
  std::printf("mod list, %d files (%d rows): first render %.0f ms (static table %.0f ms)\n", kMods,
              mods["rows"].get<int>(), mods["firstRender"].get<double>(), modTurns.staticFirstRender);
  printTurns("mod list", "static table", modTurns);
}

// The messenger's conversation of 5,000 messages scrolled back from its
// newest to its first, older pages loading as the top comes near, against
// a static page of the same 5,000 bubbles scrolled as far in a box of the
// same height.
TEST_F(FrontendBench, MessengerHistoryOf5000Messages) {
  constexpr int kMessages = 5000, kChunk = 120;
  StartWorld();
  ASSERT_TRUE(world().ok());
  auto more = world().Call("POST", "/_world/messages", json::Value{{"conversation", 1}, {"count", kMessages - 3000}}.dump());
  ASSERT_EQ(more.status, 200) << more.body;
  ASSERT_EQ(more.json()["count"].get<int>(), kMessages);
  auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.WaitFirstPaint());
  app.Click("[data-testid=nav-messenger]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-conv-1]"));
  app.Click("[data-testid=messenger-conv-1]");
  ASSERT_TRUE(app.WaitShown("[data-testid=messenger-messages] [data-testid=messenger-message]"));

  // Upwards a step a frame, in runs, until the first message is loaded and
  // the list sits at its top. Each frame also counts the times rows came or
  // went in it (a page that makes them twice in a frame lays out and paints
  // twice), which the machine's load does not change.
  // Frames that drew an older page apart from the rest: the page's own
  // cost, which the list's length and the server's answer decide.
  std::vector<double> costs, drewPage, others;
  std::map<int, int> byChanges;
  Frames ourParts;
  int height = 0, runs = 0, runOldest = 0, lastOldest = 0, still = 0;
  for (; runs < 200; ++runs) {
    auto r = app.Eval(std::string(kScrollJS) + R"(
      const list = kx.find('[data-testid=messenger-messages]');
      const parts = [], changes = [], oldestDrawn = [];
      let changed = 0;
      const isRow = (n) => n.nodeType === 1 && n.classList.contains('msgr-row');
      const watch = new MutationObserver((records) => {
        if (records.some((m) => [...m.addedNodes, ...m.removedNodes].some(isRow))) changed++;
      });
      watch.observe(list, { childList: true, subtree: true });
      const costs = await kxScroll(list, )" + std::to_string(kChunk) + ", " + std::to_string(-kScrollStep) + R"(, 1, parts,
                                   (counted) => {
                                     if (counted) { changes.push(changed); oldestDrawn.push(Number(list.dataset.oldest)); }
                                     changed = 0;
                                   });
      watch.disconnect();
      return { costs, parts, changes, oldestDrawn, height: list.clientHeight, oldest: Number(list.dataset.oldest), top: list.scrollTop };)");
    ASSERT_TRUE(r.is_object()) << r.dump();
    for (const auto& c : r["costs"]) costs.push_back(c.get<double>());
    for (const auto& c : r["changes"]) byChanges[std::min(c.get<int>(), 3)]++;
    for (size_t i = 0; i < r["costs"].size() && i < r["oldestDrawn"].size(); ++i) {
      const int o = r["oldestDrawn"][i].get<int>();
      (lastOldest != 0 && o != lastOldest ? drewPage : others).push_back(r["costs"][i].get<double>());
      lastOldest = o;
    }
    ourParts.Add(r["parts"]);
    height = r["height"].get<int>();
    if (runs == 2) app.Screenshot("messenger-scrolling");
    if (r["oldest"].get<int>() == 1 && r["top"].get<double>() < 1) break;
    // A list held at its top that asks for nothing older never gets there.
    still = r["oldest"].get<int>() == runOldest ? still + 1 : 0;
    ASSERT_LT(still, 3) << "the list stopped loading older messages at seq " << runOldest;
    runOldest = r["oldest"].get<int>();
  }
  ASSERT_LT(runs, 200) << "the history's start was never reached";
  ASSERT_TRUE(app.WaitText("[data-testid=messenger-messages]", "Начало переписки"));
  app.Screenshot("messenger-history-start");
  QuitLauncher();

  std::string bubbles;
  for (int i = 1; i <= kMessages; ++i)
    bubbles += std::string("<div class=\"m") + (i % 2 ? " o" : "") + "\"><p>Где ты нашёл столько алмазов?<time>12:" +
               std::to_string(10 + i % 50) + "</time></p></div>";
  const std::string page = tmp() / "static-messages";
  writeStaticScroll(page, height,
                    ".m{display:flex;padding:2px 24px}.o{justify-content:flex-end}.m p{margin:0;padding:8px 12px;"
                    "border-radius:16px;background:#22252b;max-width:70%}.m time{margin-left:8px;color:#888;font-size:11px}",
                    bubbles);
  auto base = runStatic(page);
  ASSERT_TRUE(base.report.is_object());
  const double ourP95 = p95(costs), baseP95 = p95(numbers(base.report["costs"]));
  const auto slow = std::count_if(costs.begin(), costs.end(), [](double c) { return c > 33.4; });
  std::printf("messenger, %d messages scrolled back to the first (%zu frames, %zu over 33 ms, median %.1f ms): p95 frame "
              "%.1f ms; static page p95 frame %.1f ms, scroll ratio %.2fx (goal 16.7 ms)\n",
              kMessages, costs.size(), static_cast<size_t>(slow), median(costs), ourP95, baseP95, ourP95 / baseP95);
  Frames theirParts;
  theirParts.Add(base.report["parts"]);
  std::printf("  where a frame goes (median / p95 ms): list's scroll handlers %s, rendering %s; static page's scroll "
              "handlers %s, rendering %s\n",
              ourParts.handlers().c_str(), ourParts.rendering().c_str(), theirParts.handlers().c_str(),
              theirParts.rendering().c_str());
  std::printf("  frames that drew an older page: %zu, median %.1f ms, p95 %.1f ms; the others: median %.1f ms, p95 %.1f ms\n",
              drewPage.size(), median(drewPage), p95(drewPage), median(others), p95(others));
  std::printf("  frames by the times rows came or went in them: none %d, once %d, twice %d, three or more %d\n",
              byChanges[0], byChanges[1], byChanges[2], byChanges[3]);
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
