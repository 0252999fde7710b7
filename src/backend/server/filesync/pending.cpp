// What the transfer sessions bring: until they land, a files request is
// refused with a clear error and session frames pass through unhandled.
#include "backend/server/filesync/log.h"
#include "backend/server/filesync/service.h"

namespace kx::server::filesync {

// TODO(transfer sessions): the files answer, its host session and the
// relay fallback replace this.
Status Service::RespondFiles(std::string requestID, std::int64_t fromUserID, std::string buildUUID, bool allow,
                             std::vector<FileDescriptor> files) {
  syncLogf("RespondFiles: requestId=%q fromUserId=%d buildUuid=%q allow=%v files=%d", requestID, fromUserID,
           buildUUID, allow, files.size());
  return Fail(Error("files transfer is not available: transfer sessions are not built yet"));
}

// TODO(transfer sessions): "session_requested", "session_joined",
// "session_state_updated" and "session_cancelled" are consumed here.
bool Service::handleSessionWSMessage(const std::string&, const genericWSMessage&) { return false; }

}  // namespace kx::server::filesync
