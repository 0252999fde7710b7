// Imports of other tools' packs: the pickers, the preview and the run.
#include "backend/mine/install/metainstaller/client.h"
#include "backend/server/modpacks/service.h"
#include "core/strings.h"

namespace kx::server::modpacks {

using namespace kx::strings;

namespace imp = kx::mine::modload::importer;

// Copies the callback out under a shared lock and calls it only after the lock is released, so a
// picker that waits for the user does not hold mu_. A missing callback gives the same error as a
// service that has not started.
Result<std::string> Service::pick(const FilePick& p) {
  if (!started_) return Fail("service not started");
  PickFn fn;
  {
    std::shared_lock lk(mu_);
    fn = opts_.pick;
  }
  if (!fn) return Fail("service not started");
  auto r = KX_TRY(fn(p));
  return TrimSpace(r);
}

Result<std::string> Service::PickImportArchive() {
  FilePick p;
  p.title = "Выберите сборку для импорта";
  p.filters = {{"Сборки Minecraft", "*.mrpack;*.zip"},
               {"Modrinth (.mrpack)", "*.mrpack"},
               {"ZIP-архивы", "*.zip"},
               {"Все файлы", "*.*"}};
  return pick(p);
}

Result<std::string> Service::PickImportDirectory() {
  FilePick p;
  p.directory = true;
  p.title = "Папка instances вашего лаунчера";
  return pick(p);
}

Result<imp::Preview> Service::ImportPreview(const std::string& path) {
  auto preview = KX_TRY(imp::Detect(path));
  // Enrich works on the preview in place and nothing it returns is looked at, so only a Detect
  // failure makes this call fail.
  imp::Enrich(ctxOrBackground(), &preview);
  return preview;
}

Result<std::vector<imp::MMCInstance>> Service::ListMMCInstances(const std::string& dir) {
  return imp::ListMMCInstances(dir);
}

Result<CreatePackResponse> Service::ImportPack(const imp::Request& req) {
  auto client = installer();
  // The scope has to stay alive until Run returns, because the import works on the context it
  // supplies.
  InstallScope scope(*this, TrimSpace(req.clientTempId));
  auto r = KX_TRY(imp::Run(scope.ctx(), progressFn(), req, imp::RunDeps{client, downloads()}));
  // Reached only after Run succeeds, so a failed import leaves the last pack unchanged.
  setLastPackID(r.packID);
  return CreatePackResponse{r.packID, r.dir};
}

}  // namespace kx::server::modpacks
