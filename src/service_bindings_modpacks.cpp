#include "service_bindings_modpacks.h"

#include "platform/webview/dialogs.h"

namespace kx::launcher {

void bindModpacks(webview::Bindings& b, server::modpacks::Service* s) {
  using S = server::modpacks::Service;
  b.Bind("modpacks", "Service", "ImportPreview", &S::ImportPreview, s);
  b.Bind("modpacks", "Service", "ImportPack", &S::ImportPack, s);
  b.Bind("modpacks", "Service", "PickImportArchive", &S::PickImportArchive, s);
  b.Bind("modpacks", "Service", "PickImportDirectory", &S::PickImportDirectory, s);
  b.Bind("modpacks", "Service", "ListMMCInstances", &S::ListMMCInstances, s);
  b.Bind("modpacks", "Service", "List", &S::List, s);
  b.Bind("modpacks", "Service", "ListPage", &S::ListPage, s);
  b.Bind("modpacks", "Service", "ListAvailableModloaders", &S::ListAvailableModloaders, s);
  b.Bind("modpacks", "Service", "ListAvailableModloaderVersions", &S::ListAvailableModloaderVersions, s);
  b.Bind("modpacks", "Service", "CreateAndInstall", &S::CreateAndInstall, s);
  b.Bind("modpacks", "Service", "CancelInstall", &S::CancelInstall, s);
  b.Bind("modpacks", "Service", "SetMetaName", &S::SetMetaName, s);
  b.Bind("modpacks", "Service", "SetMetaDescription", &S::SetMetaDescription, s);
  b.Bind("modpacks", "Service", "SetMetaShortDescription", &S::SetMetaShortDescription, s);
  b.Bind("modpacks", "Service", "SetMetaRecommendedRam", &S::SetMetaRecommendedRam, s);
  b.Bind("modpacks", "Service", "SetMetaPackVersion", &S::SetMetaPackVersion, s);
  b.Bind("modpacks", "Service", "SetPackIconBase64", &S::SetPackIconBase64, s);
  b.Bind("modpacks", "Service", "GetPackJavaSettings", &S::GetPackJavaSettings, s);
  b.Bind("modpacks", "Service", "SetPackJavaSettings", &S::SetPackJavaSettings, s);
  b.Bind("modpacks", "Service", "VerifyPack", &S::VerifyPack, s);
  b.Bind("modpacks", "Service", "GetFull", &S::GetFull, s);
  b.Bind("modpacks", "Service", "GetPageState", &S::GetPageState, s);
  b.Bind("modpacks", "Service", "OpenFolder", &S::OpenFolder, s);
  b.Bind("modpacks", "Service", "OpenEntry", &S::OpenEntry, s);
  b.Bind("modpacks", "Service", "ListFolder", &S::ListFolder, s);
  b.Bind("modpacks", "Service", "ImportFiles", &S::ImportFiles, s);
  b.Bind("modpacks", "Service", "SetPackFileIncluded", &S::SetPackFileIncluded, s);
  b.Bind("modpacks", "Service", "ListWorlds", &S::ListWorlds, s);
  b.Bind("modpacks", "Service", "AddWorld", &S::AddWorld, s);
  b.Bind("modpacks", "Service", "RemoveWorld", &S::RemoveWorld, s);
  b.Bind("modpacks", "Service", "SetWorldIcon", &S::SetWorldIcon, s);
  b.Bind("modpacks", "Service", "AddPackServer", &S::AddPackServer, s);
  b.Bind("modpacks", "Service", "UpdatePackServer", &S::UpdatePackServer, s);
  b.Bind("modpacks", "Service", "RemovePackServer", &S::RemovePackServer, s);
  b.Bind("modpacks", "Service", "RescanFiles", &S::RescanFiles, s);
  b.Bind("modpacks", "Service", "Rescan", &S::Rescan, s);
  b.Bind("modpacks", "Service", "Create", &S::Create, s);
  b.Bind("modpacks", "Service", "Clone", &S::Clone, s);
  b.Bind("modpacks", "Service", "CloneWithMeta", &S::CloneWithMeta, s);
  b.Bind("modpacks", "Service", "Delete", &S::Delete, s);
  b.Bind("modpacks", "Service", "ModrinthInstall", &S::ModrinthInstall, s);
  b.Bind("modpacks", "Service", "ListRemote", &S::ListRemote, s);
  b.Bind("modpacks", "Service", "ResolveRemoteInstallStatuses", &S::ResolveRemoteInstallStatuses, s);
  b.Bind("modpacks", "Service", "ResolveLocalPublishedUpdateStatuses", &S::ResolveLocalPublishedUpdateStatuses, s);
  b.Bind("modpacks", "Service", "EnsurePublishedPackCurrent", &S::EnsurePublishedPackCurrent, s);
  b.Bind("modpacks", "Service", "GetRemote", &S::GetRemote, s);
  b.Bind("modpacks", "Service", "ListMineRemote", &S::ListMineRemote, s);
  b.Bind("modpacks", "Service", "ListRemoteCategories", &S::ListRemoteCategories, s);
  b.Bind("modpacks", "Service", "GetRemoteMeta", &S::GetRemoteMeta, s);
  b.Bind("modpacks", "Service", "GetRemoteMetaPack", &S::GetRemoteMetaPack, s);
  b.Bind("modpacks", "Service", "InstallRemotePublished", &S::InstallRemotePublished, s);
  b.Bind("modpacks", "Service", "InstallRemotePublishedBuild", &S::InstallRemotePublishedBuild, s);
  b.Bind("modpacks", "Service", "ListRemoteReviews", &S::ListRemoteReviews, s);
  b.Bind("modpacks", "Service", "UpsertRemoteReviewReply", &S::UpsertRemoteReviewReply, s);
  b.Bind("modpacks", "Service", "DeleteRemoteReviewReply", &S::DeleteRemoteReviewReply, s);
  b.Bind("modpacks", "Service", "LikeRemoteReview", &S::LikeRemoteReview, s);
  b.Bind("modpacks", "Service", "UnlikeRemoteReview", &S::UnlikeRemoteReview, s);
  b.Bind("modpacks", "Service", "ReportRemoteModpack", &S::ReportRemoteModpack, s);
  b.Bind("modpacks", "Service", "ReportRemoteReview", &S::ReportRemoteReview, s);
  b.Bind("modpacks", "Service", "UpsertRemoteReview", &S::UpsertRemoteReview, s);
  b.Bind("modpacks", "Service", "DeleteRemoteReview", &S::DeleteRemoteReview, s);
  b.Bind("modpacks", "Service", "DeleteRemotePublished", &S::DeleteRemotePublished, s);
  b.Bind("modpacks", "Service", "UpdateRemote", &S::UpdateRemote, s);
  b.Bind("modpacks", "Service", "UpdateRemoteLogo", &S::UpdateRemoteLogo, s);
  b.Bind("modpacks", "Service", "PublishLocal", &S::PublishLocal, s);
  b.Bind("modpacks", "Service", "PublishPack", &S::PublishPack, s);
  b.Bind("modpacks", "Service", "PublishPackHidden", &S::PublishPackHidden, s);
  b.Bind("modpacks", "Service", "PublishInitLocal", &S::PublishInitLocal, s);
  b.Bind("modpacks", "Service", "PublishUploadMissing", &S::PublishUploadMissing, s);
  b.Bind("modpacks", "Service", "PublishFinalizeRemote", &S::PublishFinalizeRemote, s);
  b.Bind("modpacks", "Service", "UpdatePublishedBuild", &S::UpdatePublishedBuild, s);
  b.Bind("modpacks", "Service", "ListPackGallery", &S::ListPackGallery, s);
  b.Bind("modpacks", "Service", "AddPackGalleryScreenshot", &S::AddPackGalleryScreenshot, s);
  b.Bind("modpacks", "Service", "AddPackGalleryFile", &S::AddPackGalleryFile, s);
  b.Bind("modpacks", "Service", "AddPackGalleryVideo", &S::AddPackGalleryVideo, s);
  b.Bind("modpacks", "Service", "RemovePackGalleryItem", &S::RemovePackGalleryItem, s);
  b.Bind("modpacks", "Service", "ListPackScreenshots", &S::ListPackScreenshots, s);
  b.Bind("modpacks", "Service", "OpenScreenshotsFolder", &S::OpenScreenshotsFolder, s);
  b.Bind("modpacks", "Service", "PackScreenshotData", &S::PackScreenshotData, s);
  b.Bind("modpacks", "Service", "PublishPackScreenshot", &S::PublishPackScreenshot, s);
  b.Bind("modpacks", "Service", "PublishPackScreenshotFile", &S::PublishPackScreenshotFile, s);
  b.Bind("modpacks", "Service", "PublishedPackScreenshots", &S::PublishedPackScreenshots, s);
  b.Bind("modpacks", "Service", "UploadPackContentImage", &S::UploadPackContentImage, s);
  b.Bind("modpacks", "Service", "DeletePublishedPackScreenshot", &S::DeletePublishedPackScreenshot, s);
  b.Bind("modpacks", "Service", "ListAllScreenshots", &S::ListAllScreenshots, s);
  b.Bind("modpacks", "Service", "ListShareablePacks", &S::ListShareablePacks, s);
  b.Bind("modpacks", "Service", "ExportShareManifest", &S::ExportShareManifest, s);
  b.Bind("modpacks", "Service", "ImportSharedManifest", &S::ImportSharedManifest, s);
  b.Bind("modpacks", "Service", "PreviewSharedManifest", &S::PreviewSharedManifest, s);
}

server::modpacks::PickFn modpackPicker(std::function<std::shared_ptr<webview::Window>()> win) {
  return [win = std::move(win)](const server::modpacks::FilePick& p) -> Result<std::string> {
    auto w = win();
    if (!w) return Fail("no window");
    webview::DialogOptions o;
    o.title = p.title;
    for (const auto& f : p.filters) o.filters.push_back({f.displayName, f.pattern});
    o.showHiddenFiles = p.showHiddenFiles;
    o.canCreateDirectories = p.canCreateDirectories;
    return p.directory ? webview::OpenDirectoryDialog(*w, o) : webview::OpenFileDialog(*w, o);
  };
}

}  // namespace kx::launcher
