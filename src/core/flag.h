#pragma once
// Command-line flags with the rules of Go's flag package, so the launcher's
// command lines (ours and those other processes build for us) read the
// same way: one or two leading dashes, "-name=value" or "-name value",
// booleans set by their name alone or by "-name=false", parsing ends at the
// first argument that is not a flag or after "--", and the usage text and
// exit codes are the ones Go programs give (2 for a bad command line, 0 for
// "-h" / "-help").
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kx::flag {

enum class ErrorHandling {
  ContinueOnError,  // Parse returns the error
  ExitOnError,      // Parse ends the process: status 0 for help, else 2
};

// "flag: help requested": "-h" or "-help" given while no such flag exists.
const Error& ErrHelp();

// What a flag holds. Set parses one command-line value.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Status Set(std::string_view text) = 0;
  // A boolean flag needs no value after its name.
  virtual bool IsBoolFlag() const { return false; }
  // The placeholder shown in the usage text ("string", "int", ...); empty
  // for booleans.
  virtual std::string_view TypeName() const = 0;
};

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // the default as text
  std::unique_ptr<Value> value;
};

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions return the address of the value, stable for the set's life.
  // Defining a name twice is a programming error and aborts.
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  std::int64_t* Int(std::string name, std::int64_t def, std::string usage);
  std::uint64_t* Uint(std::string name, std::uint64_t def, std::string usage);
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses args (without the program name). On a bad flag the message and
  // the usage go to the output; with ExitOnError the process then ends.
  Status Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // What remains after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  const Flag* Lookup(std::string_view name) const;
  // Whether the command line named the flag.
  bool WasSet(std::string_view name) const;
  // Sets a flag as if the command line had named it.
  Status Set(std::string_view name, std::string_view value);

  // Usage and error messages go here; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out);
  // Go's PrintDefaults: every flag, sorted by name.
  void PrintDefaults() const;
  // Called for a bad command line or help; by default prints
  // "Usage of <name>:" and the defaults.
  std::function<void()> Usage;

  const std::string& Name() const { return name_; }

 private:
  void define(std::unique_ptr<Value> value, std::string name, std::string usage);
  // One argument: true when a flag was consumed.
  Result<bool> parseOne();
  Error failf(std::string message);
  void print(std::string_view text) const;
  void defaultUsage() const;

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
  bool parsed_ = false;
};

// Go's strconv.ParseBool, ParseInt(s, 0, 64) and ParseUint(s, 0, 64):
// base prefixes 0x, 0o, 0b and a leading 0 for octal, "_" between digits.
// Errors read "parse error" or "value out of range", as the flag package
// reports them.
Result<bool> ParseBool(std::string_view s);
Result<std::int64_t> ParseInt(std::string_view s);
Result<std::uint64_t> ParseUint(std::string_view s);

}  // namespace kx::flag
