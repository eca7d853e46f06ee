// test-label: unit
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace tidewell {
namespace {

namespace fs = std::filesystem;

bool built_with(const std::string& sanitizer) {
  const std::string list = std::string(",") + TW_SANITIZE + ",";
  return list.find("," + sanitizer + ",") != std::string::npos;
}

// A finding in any process a test starts must end that process with a failure
// and leave its report in the file log_path names, as scripts/test sets it:
// an engine whose exit a test does not check still fails the run.
TEST(SanitizerReports, AFaultFailsItsProcessAndLandsInItsFile) {
  struct Case {
    const char* fault;
    const char* sanitizer;  // built in, or the case does not apply
    const char* file;       // the report's file name before ".PID"; empty for none
    const char* says;
  };
  const Case cases[] = {
      {"overflow", "undefined", "ubsan", "runtime error: signed integer overflow"},
      {"float", "undefined", "ubsan", "is outside the range of representable values of type"},
      {"heap", "address", "asan", "ERROR: AddressSanitizer: heap-buffer-overflow"},
      {"race", "thread", "tsan", "WARNING: ThreadSanitizer: data race"},
      {"none", "", "", ""},
  };
  for (const Case& c : cases) {
    if (*c.sanitizer && !built_with(c.sanitizer)) continue;
    SCOPED_TRACE(c.fault);
    const std::string dir = testing::make_temp_dir("sanitize");
    testing::ProcessOptions opts;
    opts.set_env = {{"ASAN_OPTIONS", "log_path=" + dir + "/asan"},
                    {"UBSAN_OPTIONS", "print_stacktrace=1:log_path=" + dir + "/ubsan"},
                    {"TSAN_OPTIONS", "log_path=" + dir + "/tsan"}};
    testing::RunningProcess probe({SANITIZER_PROBE, c.fault}, opts);
    ASSERT_TRUE(probe.started());
    const int pid = probe.pid();
    testing::ProcessResult r = probe.finish(120);
    std::vector<std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
    if (!*c.file) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(files, std::vector<std::string>{});
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(files, std::vector<std::string>{std::string(c.file) + "." + std::to_string(pid)}) << r.err;
      if (files.size() == 1) {
        EXPECT_NE(testing::read_file(dir + "/" + files[0]).value_or("").find(c.says), std::string::npos);
      }
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace tidewell
