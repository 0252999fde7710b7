#include "platform/webview/bindings.h"

namespace kx::webview {

namespace {
std::string key(std::string_view p, std::string_view t, std::string_view m) {
  std::string k;
  k.reserve(p.size() + t.size() + m.size() + 2);
  k.append(p).append(1, '.').append(t).append(1, '.').append(m);
  return k;
}
}  // namespace

void Bindings::BindRaw(MethodName name, RawMethod fn, int arity) {
  std::string k = key(name.package, name.type, name.method);
  auto shared = std::make_shared<const RawMethod>(std::move(fn));
  std::lock_guard lk(mu_);
  arity_.insert_or_assign(k, arity);
  auto [it, inserted] = methods_.insert_or_assign(std::move(k), std::move(shared));
  (void)it;
  if (inserted) order_.push_back(std::move(name));
}

Result<std::string> Bindings::Call(const Context& ctx, std::string_view package, std::string_view type,
                                   std::string_view method, std::string_view argsJson) const {
  std::shared_ptr<const RawMethod> fn;
  {
    std::lock_guard lk(mu_);
    auto it = methods_.find(key(package, type, method));
    if (it != methods_.end()) fn = it->second;
  }
  if (!fn) return Fail(Errorf("unknown bound method %q", key(package, type, method)));

  std::vector<json::Raw> raw;
  if (argsJson.find_first_not_of(" \t\r\n") == std::string_view::npos) argsJson = "[]";
  if (auto st = json::Unmarshal(argsJson, raw); !st)
    return Fail(Errorf("arguments of %s: %w", key(package, type, method), st.error()));
  std::vector<std::string> args;
  args.reserve(raw.size());
  for (auto& r : raw) args.push_back(r.bytes.empty() ? std::string("null") : std::move(r.bytes));

  // A library exception must not unwind into the bridge's task.
  try {
    return (*fn)(ctx, args);
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", key(package, type, method), e.what()));
  } catch (...) {
    return Fail(Errorf("%s: unknown exception", key(package, type, method)));
  }
}

std::vector<MethodName> Bindings::Methods() const {
  std::lock_guard lk(mu_);
  return order_;
}

int Bindings::Arity(const MethodName& name) const {
  std::lock_guard lk(mu_);
  auto it = arity_.find(key(name.package, name.type, name.method));
  return it == arity_.end() ? -1 : it->second;
}

bool Bindings::Has(std::string_view package, std::string_view type, std::string_view method) const {
  std::lock_guard lk(mu_);
  return methods_.contains(key(package, type, method));
}

}  // namespace kx::webview
