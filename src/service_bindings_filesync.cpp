#include "service_bindings.h"

#include "backend/server/filesync/service.h"
#include "backend/server/filesync/transfer.h"

namespace kx::launcher {

void bindFilesync(webview::Bindings& b, server::filesync::Service* s) {
  using S = server::filesync::Service;
  b.Bind("filesync", "Service", "EnsureRemotePack", &S::EnsureRemotePack, s);
  b.Bind("filesync", "Service", "RespondMeta", &S::RespondMeta, s);
  b.Bind("filesync", "Service", "RespondFiles", &S::RespondFiles, s);
  b.Bind("filesync", "Service", "GetIncomingRequestPolicy", &S::GetIncomingRequestPolicy, s);
  b.Bind("filesync", "Service", "CancelChannel", &S::CancelChannel, s);
}

}  // namespace kx::launcher
