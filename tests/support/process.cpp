#include "support/process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/spawn.hpp"

namespace tidewell::testing {

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  std::vector<std::string> drop = opts.unset_env;
  for (const auto& [k, v] : opts.set_env) drop.push_back(k);
  util::SpawnSpec spec;
  spec.argv = argv;
  spec.env = util::environment_without(drop);
  for (const auto& [k, v] : opts.set_env) spec.env.push_back(k + "=" + v);
  spec.cwd = opts.cwd;
  spec.in = util::SpawnSpec::In::Null;
  spec.out = util::SpawnSpec::Out::Pipe;
  spec.err = util::SpawnSpec::Out::Pipe;
  util::RunLimits limits;
  limits.timeout_seconds = opts.timeout_seconds;
  limits.max_output = std::size_t{1} << 31;
  util::RunResult run = util::run(spec, "", limits);
  ProcessResult result;
  if (run.outcome == util::RunResult::Outcome::not_started) {
    result.status = 127;  // as a shell reports a program it cannot run
    result.err = run.error;
    return result;
  }
  result.status = run.outcome == util::RunResult::Outcome::timed_out ? 128 + SIGKILL : run.status;
  result.out = std::move(run.output);
  result.err = std::move(run.error_output);
  return result;
}

std::string tidewell_bin() {
  if (const char* p = std::getenv("TIDEWELL_BIN"); p && *p) return p;
  return std::string(TW_BINARY_DIR) + "/tidewell";
}

std::string make_temp_dir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tidewell::testing
