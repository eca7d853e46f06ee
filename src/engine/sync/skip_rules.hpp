#pragma once
// Which host-1 messages a folder pass leaves out, and the line it prints for
// each: one pure rule shared by the message loop and the body prefetch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidewell {

struct SyncOptions;

// The options the rule reads; a size or age of 0 counts as not given.
struct SkipRules {
  std::optional<int64_t> maxsize;
  std::optional<int64_t> minsize;
  std::optional<double> maxage;  // days
  std::optional<double> minage;  // days
  bool skipcrossduplicates = false;
  bool syncduplicates = false;

  static SkipRules from(const SyncOptions& args);
};

// What the rule knows of one message.
struct SkipFacts {
  int64_t size = 0;
  std::string_view idate;        // internal date; empty counts as 1970-01-01
  bool cross_duplicate = false;  // its identity was seen on host 2 in this run
  bool on_host2 = false;         // its identity is in the host-2 index of the folder
};

struct SkipVerdict {
  enum class Kind { copy, filtered, present };
  Kind kind = Kind::copy;
  std::string reason;         // filtered: the text between "skipped (" and ")"
  std::string option;         // filtered: the option that left it out
  bool counts_bytes = false;  // filtered: its size adds to the skipped bytes
};

// The verdict on one message at wall-clock time `now`: size, then age, then
// cross-duplicate, then already present.
SkipVerdict skip_verdict(const SkipRules& rules, const SkipFacts& facts, double now);

// A decimal option as written back to the user: the shortest text that reads
// back as the same number, with ".0" after a whole number.
std::string decimal_text(double v);

}  // namespace tidewell
