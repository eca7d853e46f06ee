#pragma once
// Options as the command line gives them, for tests of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cli/option_parser.hpp"
#include "engine/cli/options.hpp"

namespace tidewell::testing {

// The options of `args` (no program name) after post-processing; a parse
// error fails the test.
inline SyncOptions parse_opts(const std::vector<std::string>& args) {
  ParseResult r = build_parser().parse(args);
  EXPECT_EQ(r.kind, ParseResult::Kind::Ok) << r.text;
  return post_process_args(r.options);
}

// The arguments joined by blanks, for failure messages.
inline std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

}  // namespace tidewell::testing
