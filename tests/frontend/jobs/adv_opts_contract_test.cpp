// test-label: unit
// Every advanced option the front-end sends is one the built engine accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "contract/environment.hpp"
#include "frontend/jobs/job.hpp"
#include "util/spawn.hpp"

namespace corvane {
namespace {

// The engine's status for these arguments; with --justlogin and an empty
// --host1 it stops with 64 right after reading its options, and with 2 when
// it refuses one of them.
int engine_status(const std::vector<std::string>& args) {
  const char* bin = std::getenv("TIDEWELL_BIN");
  util::SpawnSpec launch;
  launch.argv = {bin ? bin : "tidewell", "--justlogin", "--host1", ""};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = contract::child_environment();
  launch.out = util::SpawnSpec::Out::Null;
  launch.err = util::SpawnSpec::Out::Null;
  util::RunResult r = util::run(launch, "");
  EXPECT_EQ(r.outcome, util::RunResult::Outcome::exited) << r.error;
  return r.status;
}

TEST(AdvOptsContract, EngineAcceptsEverySentOption) {
  ASSERT_NE(std::getenv("TIDEWELL_BIN"), nullptr) << "TIDEWELL_BIN is not set (run through ctest)";
  auto excluded = [](const std::string& key) {
    for (const auto* list : {&TIDEWELL_EXCLUDED_KEYS, &UNSENT_KEYS})
      if (std::find(list->begin(), list->end(), key) != list->end()) return true;
    return false;
  };
  for (const AdvOption& row : ADV_OPTS) {
    if (excluded(row.key)) continue;
    std::vector<std::string> args = {"--" + row.key};
    if (row.typ == "int") args.push_back("5");
    if (row.typ == "str") args.push_back("x y");
    EXPECT_EQ(engine_status(args), 64) << row.key;
  }
}

TEST(AdvOptsContract, UnsentRowWouldBeRefused) {
  ASSERT_NE(std::getenv("TIDEWELL_BIN"), nullptr) << "TIDEWELL_BIN is not set (run through ctest)";
  for (const auto& key : UNSENT_KEYS) EXPECT_EQ(engine_status({"--" + key}), 2) << key;
}

}  // namespace
}  // namespace corvane
