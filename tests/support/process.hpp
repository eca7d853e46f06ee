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

// A child that runs while the test watches its output and signals it:
// standard input from /dev/null, both outputs piped.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  ~RunningProcess();  // kills the child's group when it still runs
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Reads output until standard output holds `text`; false after `seconds`
  // or when the child closed its output first.
  bool wait_for_output(const std::string& text, double seconds);
  void signal(int sig);
  // True once the child has ended; it is then reaped, and signal() no
  // longer reaches anyone (its pid may already be another process's).
  bool ended();
  // Waits for the end (killed after `seconds`, status 128 + SIGKILL) and
  // gives the whole output.
  ProcessResult finish(double seconds);
  const std::string& out() const { return out_; }

 private:
  // One round of reading; false when both outputs are closed.
  bool pump(int timeout_ms);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

// Path of the built tidewell program (from TIDEWELL_BIN, else the build tree).
std::string tidewell_bin();

// A fresh private directory under the system temporary directory.
std::string make_temp_dir(const std::string& tag = "tw");

// Whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace tidewell::testing
