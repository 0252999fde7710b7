#pragma once
// Errors are values. An Error carries the text the page (or the log) sees
// and an optional chain of causes; sentinels are compared by identity with
// Is(), never by text, and typed details are found with As<T>().
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kx {

// Typed payload an error can carry (a link error, an HTTP status, ...).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string text);
  Error(std::string text, Error cause);
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail);
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail, Error cause);

  const std::string& message() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }
  // The wrapped error, or nullptr at the end of the chain.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }
  const ErrorDetail* detail() const { return node_->detail.get(); }

  // Identity: a copy of an Error is the same error; two errors with equal
  // texts are not.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// A sentinel is an ordinary error whose identity callers test with Is().
inline Error Sentinel(std::string text) { return Error(std::move(text)); }

// Walks the cause chain of err looking for target (by identity).
bool Is(const Error& err, const Error& target);

// First detail of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

// "prefix: <cause>", keeping the cause in the chain.
Error Wrap(const Error& cause, std::string_view prefix);

// std::expected with one addition: a result nobody looks at is a warning,
// so a failure cannot be dropped by accident (write (void) and a reason
// where dropping it is the intent).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline Status Ok() { return {}; }

}  // namespace kx

// Propagation. KX_TRY yields the value of a Result or returns its error;
// KX_CHECK does the same for a Status.
#define KX_TRY(expr)                                                        \
  ({                                                                        \
    auto&& kx_try_r_ = (expr);                                              \
    if (!kx_try_r_) return ::kx::Fail(std::move(kx_try_r_).error());        \
    std::move(kx_try_r_).value();                                           \
  })
#define KX_CHECK(expr)                                                      \
  do {                                                                      \
    if (auto kx_check_r_ = (expr); !kx_check_r_)                            \
      return ::kx::Fail(std::move(kx_check_r_).error());                    \
  } while (0)
// Same, with a wrapping prefix: KX_CHECK_WRAP(f(), "decode json").
#define KX_CHECK_WRAP(expr, prefix)                                         \
  do {                                                                      \
    if (auto kx_check_r_ = (expr); !kx_check_r_)                            \
      return ::kx::Fail(::kx::Wrap(kx_check_r_.error(), prefix));           \
  } while (0)
#define KX_TRY_WRAP(expr, prefix)                                           \
  ({                                                                        \
    auto&& kx_try_r_ = (expr);                                              \
    if (!kx_try_r_) return ::kx::Fail(::kx::Wrap(kx_try_r_.error(), prefix)); \
    std::move(kx_try_r_).value();                                           \
  })
