#pragma once
// The registry of bound services: every exported method is reachable by
// package, type and method name with its arguments as a JSON array, and
// answers with the JSON of its result or with an error. The page reaches it
// through window.go.<package>.<Type>.<Method>(...); service tests and the
// QA harness drive it directly, without any window.
//
//   kx::webview::Bindings b;
//   b.Bind("launcherconfig", "Service", "GetSettings", &Service::GetSettings, svc);
//
// A bound method takes decoded arguments, optionally preceded by a
// `const kx::Context&` (the caller's context: for the page, the window's),
// and returns kx::Result<T>, kx::Status, a plain value or nothing.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/goformat.h"
#include "core/json.h"

namespace kx::webview {

struct MethodName {
  std::string package;
  std::string type;
  std::string method;
  // "package.Type.Method"
  std::string Joined() const { return package + "." + type + "." + method; }
  bool operator==(const MethodName&) const = default;
};

// A bound method in its raw form: the arguments are the JSON texts of the
// elements of the call's argument array; the answer is JSON text.
using RawMethod = std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& args)>;

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

// Turns whatever a method returned into the JSON answer.
template <class R, class Invoke>
Result<std::string> answer(Invoke&& invoke) {
  if constexpr (std::is_void_v<R>) {
    invoke();
    return std::string("null");
  } else {
    using D = std::remove_cvref_t<R>;
    if constexpr (IsResult<D>::value) {
      if constexpr (std::is_void_v<typename IsResult<D>::Value>) {
        D r = invoke();
        if (!r) return Fail(std::move(r).error());
        return std::string("null");
      } else {
        D r = invoke();
        if (!r) return Fail(std::move(r).error());
        return json::Marshal(*r);
      }
    } else {
      return json::Marshal(invoke());
    }
  }
}

template <class... A>
struct ArgList {};

// Splits a leading context parameter off the parameter list.
template <class... A>
struct Params {
  static constexpr bool takesContext = false;
  using Decoded = std::tuple<std::remove_cvref_t<A>...>;
};
template <class... A>
struct Params<const Context&, A...> {
  static constexpr bool takesContext = true;
  using Decoded = std::tuple<std::remove_cvref_t<A>...>;
};

template <class Tuple, size_t... I>
Status decodeArgs(const std::vector<std::string>& args, Tuple& out, std::index_sequence<I...>) {
  Status st = Ok();
  auto one = [&](auto& slot, size_t index) {
    if (!st) return;
    if (auto r = json::Unmarshal(args[index], slot); !r)
      st = Fail(Errorf("argument %d: %w", static_cast<int>(index + 1), r.error()));
  };
  (one(std::get<I>(out), I), ...);
  (void)one;  // a method without arguments
  return st;
}

// Builds the raw form of a callable taking (maybe a context and) A...
template <class R, class... A, class F>
RawMethod makeRaw(std::string name, F fn) {
  using P = Params<A...>;
  using Decoded = typename P::Decoded;
  constexpr size_t n = std::tuple_size_v<Decoded>;
  return [name = std::move(name), fn = std::move(fn)](const Context& ctx,
                                                       const std::vector<std::string>& args) -> Result<std::string> {
    if (args.size() != n)
      return Fail(Errorf("received %d arguments to method '%s', expected %d", static_cast<int>(args.size()), name,
                         static_cast<int>(n)));
    Decoded decoded{};
    KX_CHECK(decodeArgs(args, decoded, std::make_index_sequence<n>{}));
    return answer<R>([&]() -> decltype(auto) {
      return std::apply(
          [&](auto&... a) -> decltype(auto) {
            if constexpr (P::takesContext) return fn(ctx, std::move(a)...);
            else return fn(std::move(a)...);
          },
          decoded);
    });
  };
}

// How many arguments the page passes (a leading context is not one).
template <class... A>
constexpr int arity() {
  return static_cast<int>(std::tuple_size_v<typename Params<A...>::Decoded>);
}

template <class F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> {
  static constexpr int arity = detail::arity<A...>();
  template <class G>
  static RawMethod raw(std::string name, G g) {
    return makeRaw<R, A...>(std::move(name), std::move(g));
  }
};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R (C::*)(A...) const> {};

}  // namespace detail

class Bindings {
 public:
  Bindings() = default;
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  // A member function of a service object. The object must outlive the
  // registry (or be held by the shared_ptr overload).
  template <class C, class R, class... A>
  void Bind(std::string package, std::string type, std::string method, R (C::*fn)(A...), C* obj) {
    std::string name = method;
    BindRaw({std::move(package), std::move(type), std::move(method)},
            detail::makeRaw<R, A...>(std::move(name),
                                     [fn, obj](auto&&... a) -> R { return (obj->*fn)(std::forward<decltype(a)>(a)...); }),
            detail::arity<A...>());
  }
  template <class C, class R, class... A>
  void Bind(std::string package, std::string type, std::string method, R (C::*fn)(A...) const, const C* obj) {
    std::string name = method;
    BindRaw({std::move(package), std::move(type), std::move(method)},
            detail::makeRaw<R, A...>(std::move(name),
                                     [fn, obj](auto&&... a) -> R { return (obj->*fn)(std::forward<decltype(a)>(a)...); }),
            detail::arity<A...>());
  }
  template <class C, class M>
  void Bind(std::string package, std::string type, std::string method, M fn, std::shared_ptr<C> obj) {
    Bind(std::move(package), std::move(type), std::move(method), fn, obj.get());
    std::lock_guard lk(mu_);
    keep_.push_back(std::shared_ptr<const void>(std::move(obj)));
  }

  // A free callable (lambda): its parameters are the decoded arguments,
  // optionally preceded by const kx::Context&.
  template <class F>
  void BindFunc(std::string package, std::string type, std::string method, F fn) {
    std::string name = method;
    BindRaw({std::move(package), std::move(type), std::move(method)},
            detail::CallableTraits<F>::raw(std::move(name), std::move(fn)), detail::CallableTraits<F>::arity);
  }

  // Registers (or replaces) a method in raw form; arity is the number of
  // arguments it takes, -1 where the raw form does not say.
  void BindRaw(MethodName name, RawMethod fn, int arity = -1);

  // Calls a method with the JSON array of its arguments. Unknown methods,
  // malformed arguments, a failing method and an exception escaping the
  // method all come back as errors.
  Result<std::string> Call(const Context& ctx, std::string_view package, std::string_view type,
                           std::string_view method, std::string_view argsJson) const;
  Result<std::string> Call(std::string_view package, std::string_view type, std::string_view method,
                           std::string_view argsJson) const {
    return Call(Context::Background(), package, type, method, argsJson);
  }

  // Every bound method, in the order of first binding.
  std::vector<MethodName> Methods() const;
  bool Has(std::string_view package, std::string_view type, std::string_view method) const;
  // The number of arguments a bound method takes; -1 for a raw method bound
  // without one, or an unknown method.
  int Arity(const MethodName& name) const;

 private:
  mutable std::mutex mu_;
  std::vector<MethodName> order_;
  std::unordered_map<std::string, std::shared_ptr<const RawMethod>> methods_;
  std::unordered_map<std::string, int> arity_;
  std::vector<std::shared_ptr<const void>> keep_;
};

}  // namespace kx::webview
