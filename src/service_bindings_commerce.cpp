#include "backend/server/ads/service.h"
#include "backend/server/payments/service.h"
#include "backend/server/secureruntime/service.h"
#include "backend/server/support/service.h"
#include "service_bindings.h"

namespace kx::launcher {

void bindPayments(webview::Bindings& b, server::payments::Service* s) {
  using S = server::payments::Service;
  b.Bind("payments", "Service", "Methods", &S::Methods, s);
  b.Bind("payments", "Service", "CreateTopup", &S::CreateTopup, s);
  b.Bind("payments", "Service", "Status", &S::Status, s);
  b.Bind("payments", "Service", "History", &S::History, s);
}

void bindAds(webview::Bindings& b, server::ads::Service* s) {
  using S = server::ads::Service;
  b.Bind("ads", "Service", "Active", &S::Active, s);
  b.Bind("ads", "Service", "Placements", &S::Placements, s);
  b.Bind("ads", "Service", "Calendar", &S::Calendar, s);
  b.Bind("ads", "Service", "Book", &S::Book, s);
  b.Bind("ads", "Service", "Bid", &S::Bid, s);
  b.Bind("ads", "Service", "My", &S::My, s);
}

void bindSupport(webview::Bindings& b, server::support::Service* s) {
  using S = server::support::Service;
  b.Bind("support", "Service", "GetThread", &S::GetThread, s);
  b.Bind("support", "Service", "ListMessages", &S::ListMessages, s);
  b.Bind("support", "Service", "SendMessage", &S::SendMessage, s);
  b.Bind("support", "Service", "MarkRead", &S::MarkRead, s);
  b.Bind("support", "Service", "PickAttachments", &S::PickAttachments, s);
  b.Bind("support", "Service", "StatFiles", &S::StatFiles, s);
  b.Bind("support", "Service", "AttachmentDataURI", &S::AttachmentDataURI, s);
  b.Bind("support", "Service", "SaveAttachment", &S::SaveAttachment, s);
}

void bindSecureRuntime(webview::Bindings& b, server::secureruntime::Service* s) {
  using S = server::secureruntime::Service;
  b.Bind("secureruntime", "Service", "Active", &S::Active, s);
  b.Bind("secureruntime", "Service", "Summary", &S::Summary, s);
  b.Bind("secureruntime", "Service", "Events", &S::Events, s);
  b.Bind("secureruntime", "Service", "Processes", &S::Processes, s);
  b.Bind("secureruntime", "Service", "Network", &S::Network, s);
  b.Bind("secureruntime", "Service", "Files", &S::Files, s);
  b.Bind("secureruntime", "Service", "Alerts", &S::Alerts, s);
  b.Bind("secureruntime", "Service", "KillProcess", &S::KillProcess, s);
}

}  // namespace kx::launcher
