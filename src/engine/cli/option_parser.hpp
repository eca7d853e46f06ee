#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/cli/options.hpp"

namespace tidewell {

// The record field an option writes; its type gives the kind of value.
using OptionField = std::variant<OptText SyncOptions::*, OptInt SyncOptions::*,
                                 OptDecimal SyncOptions::*, bool SyncOptions::*,
                                 OptTristate SyncOptions::*, OptList SyncOptions::*>;

// What an option does to its field.
enum class OptionAction {
  Store,      // takes a value; the last one given counts
  Append,     // takes a value; every one is appended in order
  StoreTrue,  // flag: sets true
  StoreFalse  // flag: sets false (the "no" partner)
};

using OptionDefault = std::variant<std::monostate, std::string_view, int64_t, double, bool>;

// One row of the option table: it drives parsing, defaults, help and the
// per-side lookup.
struct OptionSpec {
  std::string_view name;        // "--host1"
  std::string_view alias;       // another spelling ("--compression"), or empty
  std::string_view group;       // help group title
  OptionField field;
  std::string_view field_name;  // "host1", "force_folders"
  OptionAction action = OptionAction::Store;
  std::string_view metavar;     // placeholder in the help: "str", "int", ...
  std::string_view help;
  OptionDefault default_value;  // monostate: none / false
  std::string_view exclusive_with;  // the partner that may not be given too
  bool secret = false;          // its value must never be shown
  bool non_negative = false;    // a decimal value below 0 is refused
};

// Every option in help order, 176 rows (the parser's own -h/--help is not a row).
const std::vector<OptionSpec>& option_table();

// The 16 group titles in help order.
const std::vector<std::string_view>& option_groups();

// True for the options whose values are secrets: --password1/2,
// --oauthaccesstoken1/2, --oauthdirect1/2 (canonical name with dashes).
bool is_secret_option(std::string_view name);

// How one input argument was read.
struct ResolvedArg {
  enum class Role {
    None,    // not read: unknown, ambiguous, or after the error that stopped parsing
    Name,    // an option name, its value (if any) in the next argument
    Joined,  // "--opt=value" in one argument
    Value    // the value of the option named by the previous argument
  };
  Role role = Role::None;
  std::string option;  // canonical option name ("--password1"); empty for None

  // True when this argument carries the value of a secret option, so a
  // logged command line must mask it.
  bool holds_secret() const {
    return (role == Role::Joined || role == Role::Value) && is_secret_option(option);
  }
};

struct ParseResult {
  enum class Kind { Ok, Help, Error } kind = Kind::Ok;
  SyncOptions options;  // valid when Ok
  std::string text;     // Help: the full help; Error: usage summary + "tidewell: error: ..." line
  // One entry per input argument.
  std::vector<ResolvedArg> resolved;

  // The process status for this outcome: 0 for Ok and Help, 2 for Error.
  int exit_status() const { return kind == Kind::Error ? 2 : 0; }
};

class OptionParser {
 public:
  OptionParser(std::string prog, std::string description, std::string epilog);

  // Parses the arguments after the program name. Never exits or prints.
  ParseResult parse(const std::vector<std::string>& args) const;

  // The full help, wrapped to $COLUMNS (80 when unset or invalid).
  std::string format_help() const;
  // The full help wrapped to the given number of columns.
  std::string format_help(int columns) const;
  // The usage summary, ending with a line end.
  std::string format_usage() const;
  std::string format_usage(int columns) const;

  const std::string& prog() const { return prog_; }

 private:
  std::string prog_;
  std::string description_;
  std::string epilog_;
};

// The engine's parser: program "tidewell", its description and epilog.
OptionParser build_parser();

}  // namespace tidewell
