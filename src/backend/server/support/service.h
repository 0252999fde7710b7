#pragma once
// The support page's service: the account's conversation with support,
// sending messages with files picked in a dialog, marking messages read,
// and attachments shown inline or saved to disk. Network calls run on a
// fresh context with their own time-out (closing the page does not cancel
// them) and show the page the server's message where the error has one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/velkapi/support/support.h"
#include "core/error.h"
#include "core/window_context.h"
#include "platform/webview/dialogs.h"

namespace kx::server::support {

struct FilePreviewInfo {
  std::string path;
  std::string name;
  std::int64_t size = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = FilePreviewInfo;
    return fields(field("path", &R::path), field("name", &R::name), field("size", &R::size));
  }
};

// The shell's file dialogs over the main window; tests put their own.
struct Dialogs {
  std::function<Result<std::vector<std::string>>(const webview::DialogOptions&)> openFiles;
  std::function<Result<std::string>(const webview::DialogOptions&)> saveFile;
};

// The dialogs of the window that window() returns at the time of the call.
Dialogs WindowDialogs(std::function<std::shared_ptr<webview::Window>()> window);

class Service : public WindowContextHolder {
 public:
  explicit Service(Dialogs dialogs) : dialogs_(std::move(dialogs)) {}

  // Keeps the window context; the dialogs need it.
  void Startup(const Context& ctx);

  Result<velkapi::support::ThreadResponse> GetThread();
  Result<velkapi::support::MessagesResponse> ListMessages(std::uint64_t beforeID, std::int64_t limit);
  Result<velkapi::support::SendResponse> SendMessage(const std::string& text, const std::vector<std::string>& paths);
  Status MarkRead(std::uint64_t lastMessageID);
  // At most four paths; a cancelled dialog gives none.
  Result<std::vector<std::string>> PickAttachments();
  Result<std::vector<FilePreviewInfo>> StatFiles(const std::vector<std::string>& paths);
  Result<std::string> AttachmentDataURI(std::uint64_t id);
  // The chosen path, or "" when the dialog was cancelled.
  Result<std::string> SaveAttachment(std::uint64_t id, const std::string& suggestedName);

 private:
  bool started() const;

  Dialogs dialogs_;
  mutable std::mutex mu_;
  bool started_ = false;
};

std::unique_ptr<Service> New(std::function<std::shared_ptr<webview::Window>()> window);

// The error text for the page: the server's message where the error quotes
// one, else the text without the envelope's "velkapi error:" prefix.
Error friendlyErr(const Error& err);

}  // namespace kx::server::support
