#include "core/flag.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/goformat.h"

namespace kx::flag {

namespace {

const Error& errParse() {
  static const Error& e = *new Error(Sentinel("parse error"));  // never destroyed: usable at exit
  return e;
}
const Error& errRange() {
  static const Error& e = *new Error(Sentinel("value out of range"));  // never destroyed: usable at exit
  return e;
}

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's underscoreOK: "_" only between digits (a base prefix counts as one).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  bool* ptr() { return &v_; }
  std::string String() const override { return v_ ? "true" : "false"; }
  Status Set(std::string_view text) override {
    auto b = ParseBool(text);
    if (!b) return Fail(b.error());
    v_ = *b;
    return Ok();
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }

 private:
  bool v_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  std::string* ptr() { return &v_; }
  std::string String() const override { return v_; }
  Status Set(std::string_view text) override {
    v_.assign(text);
    return Ok();
  }
  std::string_view TypeName() const override { return "string"; }

 private:
  std::string v_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(std::int64_t def) : v_(def) {}
  std::int64_t* ptr() { return &v_; }
  std::string String() const override { return std::to_string(v_); }
  Status Set(std::string_view text) override {
    auto n = ParseInt(text);
    if (!n) return Fail(n.error());
    v_ = *n;
    return Ok();
  }
  std::string_view TypeName() const override { return "int"; }

 private:
  std::int64_t v_;
};

class UintValue final : public Value {
 public:
  explicit UintValue(std::uint64_t def) : v_(def) {}
  std::uint64_t* ptr() { return &v_; }
  std::string String() const override { return std::to_string(v_); }
  Status Set(std::string_view text) override {
    auto n = ParseUint(text);
    if (!n) return Fail(n.error());
    v_ = *n;
    return Ok();
  }
  std::string_view TypeName() const override { return "uint"; }

 private:
  std::uint64_t v_;
};

// Go's UnquoteUsage: a `back-quoted` word in the usage names the value.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  if (auto a = usage.find('`'); a != std::string::npos) {
    if (auto b = usage.find('`', a + 1); b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      std::string rest = usage.substr(0, a) + name + usage.substr(b + 1);
      return {name, rest};
    }
  }
  return {std::string(f.value->TypeName()), usage};
}

bool isZeroDefault(const Flag& f) {
  if (dynamic_cast<const StringValue*>(f.value.get())) return f.defValue.empty();
  return f.defValue.empty() || f.defValue == "0" || f.defValue == "false";
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

const Error& ErrHelp() {
  static const Error& e = *new Error(Sentinel("flag: help requested"));  // never destroyed: usable at exit
  return e;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(errParse());
}

Result<std::uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return Fail(errParse());
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return Fail(errParse());
    }
    if (d >= base) return Fail(errParse());
    if (n >= cutoff) return Fail(errRange());
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) return Fail(errRange());
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return Fail(errParse());
  return n;
}

Result<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail(errParse());
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = ParseUint(s);
  if (!un) return Fail(un.error());
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return Fail(errRange());
  if (neg && *un > cutoff) return Fail(errRange());
  if (neg) return static_cast<std::int64_t>(0 - *un);
  return static_cast<std::int64_t>(*un);
}

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}

void FlagSet::define(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (formal_.count(name)) {
    // A duplicate definition is a bug in the program, as Go's panic says.
    std::string msg = name_.empty() ? Sprintf("flag redefined: %s\n", name)
                                    : Sprintf("%s flag redefined: %s\n", name_, name);
    std::fputs(msg.c_str(), stderr);
    std::abort();
  }
  Flag f;
  f.name = name;
  f.usage = std::move(usage);
  f.defValue = value->String();
  f.value = std::move(value);
  formal_.emplace(std::move(name), std::move(f));
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  bool* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  std::string* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}

std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  auto v = std::make_unique<IntValue>(def);
  std::int64_t* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}

std::uint64_t* FlagSet::Uint(std::string name, std::uint64_t def, std::string usage) {
  auto v = std::make_unique<UintValue>(def);
  std::uint64_t* p = v->ptr();
  define(std::move(v), std::move(name), std::move(usage));
  return p;
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  define(std::move(value), std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::WasSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail(Sprintf("no such flag -%s", name));
  KX_CHECK(it->second.value->Set(value));
  actual_[std::string(name)] = true;
  return Ok();
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

void FlagSet::print(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : formal_) {
    std::string b = "  -" + name;
    auto [valueName, usage] = unquoteUsage(f);
    if (!valueName.empty()) {
      b += ' ';
      b += valueName;
    }
    // One-letter booleans keep their usage on the same line.
    if (b.size() <= 4) b += "\t";
    else b += "\n    \t";
    replaceAll(usage, "\n", "\n    \t");
    b += usage;
    if (!isZeroDefault(f)) {
      if (dynamic_cast<const StringValue*>(f.value.get())) b += Sprintf(" (default %q)", f.defValue);
      else b += Sprintf(" (default %v)", f.defValue);
    }
    b += '\n';
    print(b);
  }
}

void FlagSet::defaultUsage() const {
  if (name_.empty()) print("Usage:\n");
  else print(Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

Error FlagSet::failf(std::string message) {
  print(message + "\n");
  if (Usage) Usage();
  else defaultUsage();
  return Error(std::move(message));
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(failf(Sprintf("bad flag syntax: %s", s)));

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      if (Usage) Usage();
      else defaultUsage();
      return Fail(ErrHelp());
    }
    return Fail(failf(Sprintf("flag provided but not defined: -%s", name)));
  }
  Value& v = *it->second.value;
  if (v.IsBoolFlag()) {
    if (hasValue) {
      if (auto st = v.Set(value); !st) {
        return Fail(failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error())));
      }
    } else if (auto st = v.Set("true"); !st) {
      return Fail(failf(Sprintf("invalid boolean flag %s: %v", name, st.error())));
    }
  } else {
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return Fail(failf(Sprintf("flag needs an argument: -%s", name)));
    if (auto st = v.Set(value); !st) {
      return Fail(failf(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error())));
    }
  }
  actual_[name] = true;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    auto more = parseOne();
    if (more && *more) continue;
    if (more) return Ok();
    if (handling_ == ErrorHandling::ExitOnError) {
      std::exit(Is(more.error(), ErrHelp()) ? 0 : 2);
    }
    return Fail(more.error());
  }
}

}  // namespace kx::flag
