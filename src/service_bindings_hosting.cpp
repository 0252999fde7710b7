#include "service_bindings.h"

#include "backend/server/hosting/service.h"

namespace kx::launcher {

void bindHosting(webview::Bindings& b, server::hosting::Service* s) {
  using S = server::hosting::Service;
  b.Bind("hosting", "Service", "Catalog", &S::Catalog, s);
  b.Bind("hosting", "Service", "Availability", &S::Availability, s);
  b.Bind("hosting", "Service", "Price", &S::Price, s);
  b.Bind("hosting", "Service", "LoaderVersions", &S::LoaderVersions, s);
  b.Bind("hosting", "Service", "CreateOrder", &S::CreateOrder, s);
  b.Bind("hosting", "Service", "PayOrder", &S::PayOrder, s);
  b.Bind("hosting", "Service", "Order", &S::Order, s);
  b.Bind("hosting", "Service", "CancelOrder", &S::CancelOrder, s);
  b.Bind("hosting", "Service", "Orders", &S::Orders, s);
  b.Bind("hosting", "Service", "RenewSubscription", &S::RenewSubscription, s);
  b.Bind("hosting", "Service", "AccessOffer", &S::AccessOffer, s);
  b.Bind("hosting", "Service", "AccessBuy", &S::AccessBuy, s);
  b.Bind("hosting", "Service", "Servers", &S::Servers, s);
  b.Bind("hosting", "Service", "Server", &S::Server, s);
  b.Bind("hosting", "Service", "Resources", &S::Resources, s);
  b.Bind("hosting", "Service", "Status", &S::Status, s);
  b.Bind("hosting", "Service", "Metrics", &S::Metrics, s);
  b.Bind("hosting", "Service", "Power", &S::Power, s);
  b.Bind("hosting", "Service", "Command", &S::Command, s);
  b.Bind("hosting", "Service", "Reinstall", &S::Reinstall, s);
  b.Bind("hosting", "Service", "Settings", &S::Settings, s);
  b.Bind("hosting", "Service", "UpdateSettings", &S::UpdateSettings, s);
  b.Bind("hosting", "Service", "Backups", &S::Backups, s);
  b.Bind("hosting", "Service", "CreateBackup", &S::CreateBackup, s);
  b.Bind("hosting", "Service", "BackupLink", &S::BackupLink, s);
  b.Bind("hosting", "Service", "ServerIcon", &S::ServerIcon, s);
  b.Bind("hosting", "Service", "ServerIconGet", &S::ServerIconGet, s);
  b.Bind("hosting", "Service", "FilesList", &S::FilesList, s);
  b.Bind("hosting", "Service", "FileContents", &S::FileContents, s);
  b.Bind("hosting", "Service", "FileWrite", &S::FileWrite, s);
  b.Bind("hosting", "Service", "FileOps", &S::FileOps, s);
  b.Bind("hosting", "Service", "FilePull", &S::FilePull, s);
  b.Bind("hosting", "Service", "FileSearch", &S::FileSearch, s);
  b.Bind("hosting", "Service", "DomainCheck", &S::DomainCheck, s);
  b.Bind("hosting", "Service", "DomainSet", &S::DomainSet, s);
  b.Bind("hosting", "Service", "DomainRelease", &S::DomainRelease, s);
  b.Bind("hosting", "Service", "CustomDomainCheck", &S::CustomDomainCheck, s);
  b.Bind("hosting", "Service", "CustomDomainSet", &S::CustomDomainSet, s);
  b.Bind("hosting", "Service", "CustomDomainDelete", &S::CustomDomainDelete, s);
  b.Bind("hosting", "Service", "Whitelist", &S::Whitelist, s);
  b.Bind("hosting", "Service", "WhitelistAdd", &S::WhitelistAdd, s);
  b.Bind("hosting", "Service", "WhitelistRemove", &S::WhitelistRemove, s);
  b.Bind("hosting", "Service", "ModpackTargets", &S::ModpackTargets, s);
  b.Bind("hosting", "Service", "PinModpack", &S::PinModpack, s);
  b.Bind("hosting", "Service", "UnpinModpack", &S::UnpinModpack, s);
  b.Bind("hosting", "Service", "ModpackSync", &S::ModpackSync, s);
  b.Bind("hosting", "Service", "Listing", &S::Listing, s);
  b.Bind("hosting", "Service", "ListingPublish", &S::ListingPublish, s);
  b.Bind("hosting", "Service", "ListingDelete", &S::ListingDelete, s);
  b.Bind("hosting", "Service", "ListingImage", &S::ListingImage, s);
  b.Bind("hosting", "Service", "ContentCatalog", &S::ContentCatalog, s);
  b.Bind("hosting", "Service", "ContentDetail", &S::ContentDetail, s);
  b.Bind("hosting", "Service", "ConsoleOpen", &S::ConsoleOpen, s);
  b.Bind("hosting", "Service", "ConsoleClose", &S::ConsoleClose, s);
  b.Bind("hosting", "Service", "ConsoleSend", &S::ConsoleSend, s);
  b.Bind("hosting", "Service", "FileDownload", &S::FileDownload, s);
  b.Bind("hosting", "Service", "FileUploadDialog", &S::FileUploadDialog, s);
  b.Bind("hosting", "Service", "FileUploadPaths", &S::FileUploadPaths, s);
  b.Bind("hosting", "Service", "TransferWorld", &S::TransferWorld, s);
}

}  // namespace kx::launcher
