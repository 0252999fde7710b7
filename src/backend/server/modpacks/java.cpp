// The pack's Java settings page: read and saved in the pack's folder.
#include "backend/mine/modload/java_settings.h"
#include "backend/server/modpacks/service.h"

namespace kx::server::modpacks {

namespace ml = kx::mine::modload;

namespace {

// Puts the saved values next to the list of runtimes, so one reply gives the page both the current
// choice and the options.
PackJavaSettingsView view(const ml::PackJavaSettings& s) { return {s.Args, s.Runtime, ml::PackJavaRuntimes()}; }

}  // namespace

Result<PackJavaSettingsView> Service::GetPackJavaSettings(const json::Raw& pack) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  // Set before the pack is looked up, so the id is remembered even when GetPack then fails.
  setLastPackID(id);
  auto p = KX_TRY(ml::GetPack(id));
  return view(KX_TRY(ml::ReadPackJavaSettings(p.Folder)));
}

Result<PackJavaSettingsView> Service::SetPackJavaSettings(const json::Raw& pack, const std::string& args,
                                                          const std::string& runtime) {
  auto id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  auto p = KX_TRY(ml::GetPack(id));
  if (p.Folder.empty()) return Fail(std::string("У сборки нет папки: настройки Java негде сохранить"));
  // The reply is built from what the write returned, not from the arguments, so the page shows the
  // settings as the write reports them.
  return view(KX_TRY(ml::WritePackJavaSettings(p.Folder, {args, runtime})));
}

}  // namespace kx::server::modpacks
