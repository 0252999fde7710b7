// Imports through the modpack service: the file choosers over a real window
// under Xvfb, and a whole import with its progress events against loopback
// loader metadata.
#include <gtk/gtk.h>

#include <future>

#include "backend/addons/downloader/manager.h"
#include "backend/mine/install/metainstaller/install.h"
#include "backend/mine/modload/methods/meta_world.h"
#include "backend/mine/modload/mods/modrinth_fake.h"
#include "backend/server/modpacks/fixture.h"
#include "platform/webview/app.h"
#include "platform/webview/assets.h"
#include "webview/harness.h"

namespace kx::server::modpacks::testing {
namespace {

namespace mt = kx::mine::modload::mods::testing;

// Two tests share this fixture, whose options give the service an installer client built from
// `world` and the download manager `dl`. The picker test drives real GTK choosers: a worker thread
// makes the service call, while closures posted to the application's loop find the dialog, read
// its properties and cancel it. The import test calls ImportPack on a plain folder, then checks
// the files, the remembered pack id and the recorded events. The options carry `this` and `&dl`,
// so the fixture has to outlive whatever holds them.
class Imports : public ServiceFixture {
 protected:
  void SetUp() override {
    // This state lives outside the fixture, so it is reset on both sides of a test: here before
    // the service is set up, and in TearDown after the base has finished.
    mine::install::metainstaller::resetFailingBases();
    ServiceFixture::SetUp();
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    mine::install::metainstaller::resetFailingBases();
  }
  Options options() override {
    Options o;
    o.installer = [this] { return world.Client(dl, root); };
    o.downloads = &dl;
    return o;
  }
  mine::modload::testing::MetaWorld world;
  downloader::Manager dl{{.threads = 2, .queueCapacity = 100, .timings = mt::QuickRetries(), .clock = nullptr,
                          .transport = std::make_shared<mt::LoopbackOnly>()}};
};

TEST_F(Imports, PickersAnswerEmptyTextWhenClosedWithoutAChoice) {
  // Before the shell hands over the window context there is nothing to
  // show a chooser over.
  Service fresh;
  auto early = fresh.PickImportArchive();
  ASSERT_FALSE(early);
  // A missing window is an error, whereas a chooser closed without a choice is a success carrying
  // empty text. The two outcomes must stay distinguishable.
  EXPECT_EQ(early.error().message(), "service not started");
  EXPECT_EQ(fresh.PickImportDirectory().error().message(), "service not started");

  webview::App app;
  webview::testing::ReadyCounter ready;
  webview::WindowOptions wo;
  wo.title = "test";
  wo.width = 640;
  wo.height = 480;
  wo.gpu = webview::GpuPolicy::Never;
  wo.bindings = std::make_shared<webview::Bindings>();
  auto files = std::make_shared<webview::MapAssetSource>();
  files->Add("index.html", "<!doctype html><html><body>modpacks</body></html>");
  wo.assets = std::make_shared<webview::AssetServer>(files);
  wo.onDomReady = ready.Hook();
  auto win = app.NewWindow(wo);
  // The fixture's own service gets the picker, because call() goes through it; `fresh` stays
  // without one.
  svc->SetPicker(launcher::modpackPicker([win] { return win; }));

  // The body must not run on the application's loop thread: it blocks on futures that only
  // closures posted to that loop can fulfil.
  auto st = webview::testing::RunDriven(app, [&] {
    ASSERT_TRUE(ready.WaitFor(1));
    for (const char* method : {"PickImportArchive", "PickImportDirectory"}) {
      SCOPED_TRACE(method);
      // The call does not return until its chooser is answered, so it gets a thread of its own and
      // leaves this one free to find and close the dialog.
      auto pick = std::async(std::launch::async, [&] { return call(method, Json::array()); });
      std::string title;
      std::vector<std::string> filters;
      bool folder = false;
      // Each attempt posts one look at the toplevel windows and waits for its answer, which also
      // keeps the captured locals alive while the closure runs. An attempt without a dialog
      // changes nothing, so `filters` is filled just once.
      ASSERT_TRUE(webview::testing::WaitUntil([&] {
        std::promise<bool> done;
        app.Post([&] {
          GtkWidget* dialog = nullptr;
          GList* tops = gtk_window_list_toplevels();
          for (GList* l = tops; l; l = l->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
              dialog = GTK_WIDGET(l->data);
          // Only the list cells are freed; the windows belong to GTK. The same holds for the
          // filter list and its filters below.
          g_list_free(tops);
          if (dialog) {
            title = gtk_window_get_title(GTK_WINDOW(dialog));
            folder = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) ==
                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
            GSList* fl = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
            for (GSList* f = fl; f; f = f->next)
              filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
            g_slist_free(fl);
            // The response comes last, since the dialog may be gone once it has been answered.
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
          }
          done.set_value(dialog != nullptr);
        });
        return done.get_future().get();
      }));
      auto r = pick.get();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, "");
      if (std::string(method) == "PickImportArchive") {
        EXPECT_EQ(title, "Выберите сборку для импорта");
        EXPECT_FALSE(folder);
        EXPECT_EQ(filters,
                  (std::vector<std::string>{"Сборки Minecraft", "Modrinth (.mrpack)", "ZIP-архивы", "Все файлы"}));
      } else {
        EXPECT_EQ(title, "Папка instances вашего лаунчера");
        EXPECT_TRUE(folder);
        EXPECT_TRUE(filters.empty());
      }
    }
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(Imports, ImportPackReportsProgressAndRemembersTheNewPack) {
  MakePack("before");
  Load();
  ASSERT_TRUE(call("Rescan", Json::array({"before"})));
  ASSERT_EQ(svc->getLastPackID(), "before");

  // A failed import leaves the remembered pack.
  EXPECT_NE(callErr("ImportPack", Json::array({{{"sourcePath", tmp / "missing"}}})), "ok");
  // callErr gives "ok" for a call that succeeds, so the check above demands a failure, and this
  // one that the failure left the id alone.
  EXPECT_EQ(svc->getLastPackID(), "before");

  // The source is a bare folder with mods and config, so the call itself names the Minecraft
  // version and the loader.
  tmp.Write("src/mods/a.jar", "mod a");
  tmp.Write("src/config/c.toml", "c");
  auto r = call("ImportPack", Json::array({{{"sourcePath", tmp / "src"}, {"name", "Imported"},
                                            {"minecraftVersion", "1.20.1"}, {"modloaderType", "none"},
                                            {"clientTempId", "tmp-7"}}}));
  ASSERT_TRUE(r) << r.error().message();
  const std::string id = (*r)["packId"];
  EXPECT_EQ(svc->getLastPackID(), id);
  EXPECT_EQ(kx::testing::Slurp((*r)["dir"].get<std::string>() + "/mods/a.jar"), "mod a");
  int status = 0;
  Json last;
  // One snapshot is taken, so that index i + 1 reliably means the event sent right after event i.
  const auto ev1 = Events();
  for (size_t i = 0; i < ev1.size(); ++i) {
    const auto& e = ev1[i];
    if (e.name != "filesync:status" || !e.data.is_object()) continue;
    // Every status goes out twice, the install record right after.
    ASSERT_LT(i + 1, ev1.size());
    EXPECT_EQ(ev1[i + 1].name, "modpack:install:progress");
    EXPECT_EQ(ev1[i + 1].data["status"], e.data["status"]);
    // The pairing is checked before this filter, so it holds for every status object, while the
    // count and `last` cover just the import tagged tmp-7.
    if (e.data.value("tempId", "") != "tmp-7") continue;
    ++status;
    EXPECT_EQ(e.data["kind"], "import");
    last = e.data;
  }
  EXPECT_GT(status, 3);
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["packId"], id);

  // Without a temporary id the details carry none.
  tmp.Write("src2/mods/b.jar", "mod b");
  ASSERT_TRUE(call("ImportPack", Json::array({{{"sourcePath", tmp / "src2"}, {"minecraftVersion", "1.20.1"},
                                               {"modloaderType", "none"}}})));
  auto ev = Events();
  // Searching from the end finds the newest status, so events of the first import, which did carry
  // a temporary id, cannot be picked up by mistake.
  auto lastStatus = std::find_if(ev.rbegin(), ev.rend(), [](const Event& e) { return e.name == "filesync:status"; });
  ASSERT_NE(lastStatus, ev.rend());
  EXPECT_EQ(lastStatus->data["status"], "completed");
  EXPECT_FALSE(lastStatus->data.contains("tempId"));
}

}  // namespace
}  // namespace kx::server::modpacks::testing
