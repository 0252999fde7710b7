// The downloads panel against the real download manager, fed from the
// development world's file server: thousands of tasks with their live
// progress and totals, a failure's own text, and cancelling all.
#include <gtest/gtest.h>

#include "frontend_e2e/support/page.h"

namespace kx::e2e {
namespace {

constexpr int kTasks = 5000;

// The panel's totals line as numbers: {active, queued, done, failed}.
const char* kTotalsJS = R"(
  const t = (kx.text('[data-testid="downloads-totals"]') || '').replace(/[\s\u00a0\u202f]/g, '');
  const n = (label) => { const m = t.match(new RegExp(label + ':(\\d+)')); return m ? Number(m[1]) : -1; };
  const totals = { active: n('Идёт'), queued: n('Вочереди'), done: n('Готово'), failed: n('Ошибок') };)";

class Downloads : public PageTest {
 protected:
  // The world's queue of count files, the fail-th of them missing (0: none).
  void enqueue(Launcher& app, int count, int fail) {
    auto q = world().Call("GET", "/files/queue?count=" + std::to_string(count) + "&fail=" + std::to_string(fail));
    ASSERT_EQ(q.status, 200);
    auto tasks = q.json();
    ASSERT_TRUE(tasks.is_array());
    ASSERT_EQ(tasks.size(), static_cast<size_t>(count));
    // In parts: a request to the control server holds at most 1 MiB.
    int queued = 0;
    for (size_t from = 0; from < tasks.size(); from += 1000) {
      json::Value part = json::Value::array();
      for (size_t i = from; i < std::min(tasks.size(), from + 1000); ++i) {
        tasks[i]["title"] = tasks[i]["path"];
        part.push_back(tasks[i]);
      }
      auto r = app.QAOk("POST", "/downloads/enqueue", json::Value{{"tasks", part}}.dump());
      ASSERT_TRUE(r.is_object());
      queued += r.value("queued", 0);
    }
    ASSERT_EQ(queued, count);
  }
  // Every file of the world answers only after delay_ms, so the queue is
  // still there while the test looks at it.
  void slowFiles(int delayMs) {
    auto r = world().Call("POST", "/_world/faults",
                          json::Value{{"method", "GET"}, {"path", "/files/blob"}, {"kind", "slow"},
                                      {"delay_ms", delayMs}, {"times", 0}}
                              .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void openPanel(Launcher& app) {
    ASSERT_TRUE(app.WaitFirstPaint());
    app.Click("[data-testid=status-downloads]");
    ASSERT_TRUE(app.WaitShown("[data-testid=downloads-panel]"));
  }
  bool waitTotals(Launcher& app, const std::string& cond, const std::string& what) {
    return app.WaitFor(std::string("(() => {") + kTotalsJS + " return " + cond + "; })()", what);
  }
  // Thousands of transfers take as long as the machine gives them (a
  // minute and more while the machine builds and tests besides): the wait
  // fails when the counts of the totals stand still for a whole wait, not
  // when the work as a whole outlasts one. The speed and bytes beside them
  // change while nothing ends, so they are no sign of progress.
  bool waitTotalsWhileTheyMove(Launcher& app, const std::string& cond, const std::string& what) {
    const std::string wait = std::string(R"(
      const counts = () => {)") + kTotalsJS + R"( return JSON.stringify(totals); };
      const holds = () => {)" + kTotalsJS + " return " + cond + R"(; };
      const before = counts();
      await kx.waitFor(() => holds() || counts() !== before, )" +
                             std::to_string(kWait.count()) + R"();
      return { holds: holds(), moved: counts() !== before, totals: kx.text('[data-testid="downloads-totals"]') || '' };)";
    for (;;) {
      auto r = app.Eval(wait, kWait + 15s);
      if (!r.is_object()) {
        ADD_FAILURE() << "waiting for " << what << ": " << r.dump();
        return false;
      }
      if (r.value("holds", false)) return true;
      if (!r.value("moved", false)) {
        ADD_FAILURE() << "the totals stood still for " << kWait.count() << " ms at \""
                      << r.value("totals", std::string()) << "\" short of " << what;
        app.Screenshot("failed-wait");
        return false;
      }
    }
  }
};

TEST_F(Downloads, QueuedTasksShowWithLiveProgressTotalsAndAFailuresText) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  openPanel(app);
  slowFiles(1500);
  enqueue(app, kTasks, 1);
  // Every task counted, most of them still waiting.
  ASSERT_TRUE(waitTotals(app, "totals.active + totals.queued + totals.done + totals.failed === " +
                                  std::to_string(kTasks) + " && totals.queued > 0",
                         "all tasks in the totals"));
  EXPECT_TRUE(app.WaitFor("kx.find('[data-testid=status-downloads]').dataset.running === 'true'",
                          "the status strip's progress"));
  EXPECT_TRUE(app.WaitShown("[data-testid=download-row][data-status=downloading]"));
  EXPECT_GT(app.Count("[data-testid=download-row]"), 3);
  // A window of rows, not five thousand of them.
  EXPECT_LT(app.Count("[data-testid=download-row]"), 200);
  app.Screenshot("queued");

  // The totals line is watched from here on: each new text it shows.
  app.Eval(R"(
    window.__kxTotals = [];
    const el = kx.find('[data-testid="downloads-totals"]');
    new MutationObserver(() => window.__kxTotals.push(el.textContent)).observe(el, { subtree: true, childList: true, characterData: true });
    return true;)");
  ASSERT_EQ(world().Call("DELETE", "/_world/faults").status, 200);
  ASSERT_TRUE(waitTotalsWhileTheyMove(app, "totals.done === " + std::to_string(kTasks - 1) + " && totals.failed === 1",
                                      "every file but the missing one done"));
  // The page showed the work as it went, not only its end.
  auto seen = app.Eval("return window.__kxTotals.length;");
  EXPECT_GE(seen.get<int>(), 3) << "the totals did not follow the downloads";
  app.Screenshot("done");

  // The failed task, with its error's text. It was the first of the
  // queue, so it heads the list; no list of the queue carries a failure,
  // the panel reads it when the totals count it.
  app.Eval("kx.find('[data-testid=\"downloads-list\"]').scrollTop = 0; return true;");
  EXPECT_TRUE(app.WaitShown("[data-testid=download-row][data-status=failed]"));
  auto failed = app.Eval(R"(
    const row = document.querySelector('[data-testid=download-row][data-status=failed]');
    if (!row) return { missing: true, rows: kx.all('[data-testid=download-row]').slice(0, 5).map((r) => r.dataset.status + ' ' + r.textContent.slice(0, 40)) };
    const err = row.querySelector('[data-testid=download-error]');
    return { title: row.textContent, error: err ? err.textContent.trim() : '', detail: err ? err.title : '' };)");
  ASSERT_TRUE(failed.is_object() && !failed.contains("missing")) << "no failed row in the list: " << failed.dump();
  EXPECT_NE(failed["title"].get<std::string>().find("task-00001.bin"), std::string::npos) << failed.dump();
  // Said in words; the downloader's own text is there on hover.
  EXPECT_EQ(failed["error"].get<std::string>(), "Файла нет на сервере (код 404)") << failed.dump();
  EXPECT_NE(failed["detail"].get<std::string>().find("http 404"), std::string::npos) << failed.dump();
  app.Screenshot("failed-row");
}

TEST_F(Downloads, CancelAllEmptiesTheQueue) {
  StartWorld();
  auto& app = Launch();
  ASSERT_TRUE(app.ok());
  openPanel(app);
  slowFiles(3000);
  enqueue(app, kTasks, 0);
  ASSERT_TRUE(waitTotals(app, "totals.queued > 0", "the queue in the totals"));
  // Done and running tasks come first; the list holds rows only for what is
  // in view, so the queued ones show once it is scrolled to its end.
  ASSERT_TRUE(app.WaitShown("[data-testid=downloads-list]"));
  app.Eval("const l = kx.find('[data-testid=downloads-list]'); l.scrollTop = l.scrollHeight; return true;");
  EXPECT_TRUE(app.WaitShown("[data-testid=download-row][data-status=queued]"));
  app.Screenshot("queued");

  app.XClick("[data-testid=downloads-cancel-all]");
  ASSERT_TRUE(waitTotals(app, "totals.queued === 0 && totals.active === 0", "an empty queue"));
  EXPECT_TRUE(app.WaitFor("document.querySelectorAll('[data-testid=download-row][data-status=queued], "
                          "[data-testid=download-row][data-status=downloading]').length === 0",
                          "no waiting or running row"));
  EXPECT_TRUE(app.WaitFor("kx.find('[data-testid=status-downloads]').dataset.running === 'false'",
                          "the status strip at rest"));
  app.Screenshot("cancelled");
}

}  // namespace
}  // namespace kx::e2e
