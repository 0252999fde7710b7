#include "core/error.h"

namespace kx {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<Node>(
          Node{std::move(text), nullptr, std::make_shared<const Error>(std::move(cause))})) {}

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<Node>(Node{std::move(text), std::move(detail), nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail, Error cause)
    : node_(std::make_shared<Node>(
          Node{std::move(text), std::move(detail), std::make_shared<const Error>(std::move(cause))})) {}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->same(target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error(std::move(text), cause);
}

}  // namespace kx
