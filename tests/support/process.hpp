#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tidewell::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> set_env;  // added or replaced
  std::vector<std::string> unset_env;
  std::optional<std::string> cwd;
  double timeout_seconds = 120;  // killed after this (status 128 + SIGKILL)
};

// Runs argv[0] with argv, standard input from /dev/null, and collects both outputs.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Path of the built tidewell program (from TIDEWELL_BIN, else the build tree).
std::string tidewell_bin();

// A fresh private directory under the system temporary directory.
std::string make_temp_dir(const std::string& tag = "tw");

// Whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace tidewell::testing
