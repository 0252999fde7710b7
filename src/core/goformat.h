#pragma once
// Go-style formatting (%v %q %s %d %x %t %f %g %w %+v, flags, width,
// precision) so that texts shared with servers, files and the page match
// Go's output byte for byte.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace kx {

// Go's strconv.Quote: double-quoted with Go escapes; invalid UTF-8 bytes
// are written as \x.. escapes.
std::string Quote(std::string_view s);
// Go's time.Duration.String(): "1m30.5s", "200ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's strconv.FormatFloat(f, 'g', -1, 64) as %v prints it.
std::string FormatFloatV(double f);

class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Dur, Text, Nil };

  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const char* s) : kind_(s ? Kind::Str : Kind::Nil), s_(s ? s : "") {}
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}
  FmtArg(char c) : kind_(Kind::Int), i_(c) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<std::uint64_t>(v)) {}
  template <class T>
    requires std::is_floating_point_v<T>
  FmtArg(T v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}
  FmtArg(const Error& e) : kind_(Kind::Err), s_(e.message()), err_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Dur), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FmtArg(std::nullptr_t) : kind_(Kind::Nil) {}
  // Pre-rendered %v text (lists, records): see Go().
  static FmtArg Text(std::string rendered) {
    FmtArg a(std::string_view{});
    a.kind_ = Kind::Text;
    a.owned_ = std::move(rendered);
    return a;
  }
  template <class T>
  FmtArg(const std::optional<T>& o) : FmtArg(o ? FmtArg(*o) : FmtArg(nullptr)) {}
  FmtArg(const std::vector<std::string>& v);
  FmtArg(const std::map<std::string, std::string>& m);

  Kind kind() const { return kind_; }
  std::string_view str() const { return kind_ == Kind::Text ? std::string_view(owned_) : s_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  std::string_view s_;
  std::string owned_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  const Error* err_ = nullptr;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args);
Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, {FmtArg(args)...});
}
// Like Go's fmt.Errorf: a %w argument becomes the cause of the new error.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, {FmtArg(args)...});
}
inline Error NewError(std::string text) { return Error(std::move(text)); }

}  // namespace kx
