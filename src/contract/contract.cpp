/*
 * Holds the shared definitions that both programs use: the text for each exit status, the
 * environment given to children, the pid file's content and the ETA progress line. EXIT_TXT builds
 * its table on the first call and returns the same reference after that. format_eta_line and
 * parse_eta_line work as a pair. The line one writes is the line the other reads back, and only
 * the end time and the two counts come back out.
 */
#include <cstdio>

#include "contract/environment.hpp"
#include "contract/eta.hpp"
#include "contract/exit_status.hpp"
#include "contract/files.hpp"
#include "util/regex.hpp"
#include "util/spawn.hpp"
#include "util/strfmt.hpp"

namespace contract {

// The static local is built once, thread-safely, on the first call. Each of the 29 status
// constants in exit_status.hpp has exactly one entry.
const std::map<int, std::string>& EXIT_TXT() {
  static const std::map<int, std::string> table = {
      {EX_OK, "EX_OK: successful termination"},
      {EXIT_CATCH_ALL, "EXIT_CATCH_ALL"},
      {EXIT_BY_SIGNAL, "EXIT_BY_SIGNAL"},
      {EXIT_BY_FILE, "EXIT_BY_FILE"},
      {EXIT_PID_FILE_ERROR, "EXIT_PID_FILE_ERROR"},
      {EXIT_CONNECTION_FAILURE, "EXIT_CONNECTION_FAILURE"},
      {EXIT_TLS_FAILURE, "EXIT_TLS_FAILURE"},
      {EXIT_AUTHENTICATION_FAILURE, "EXIT_AUTHENTICATION_FAILURE"},
      {EXIT_SUBFOLDER1_NO_EXISTS, "EXIT_SUBFOLDER1_NO_EXISTS"},
      {EX_USAGE, "EX_USAGE: command line usage error"},
      {EX_NOINPUT, "EX_NOINPUT: cannot open input"},
      {EX_UNAVAILABLE, "EX_UNAVAILABLE: service unavailable"},
      {EX_SOFTWARE, "EX_SOFTWARE: internal software error"},
      {EXIT_CONNECTION_FAILURE_HOST1, "EXIT_CONNECTION_FAILURE_HOST1"},
      {EXIT_CONNECTION_FAILURE_HOST2, "EXIT_CONNECTION_FAILURE_HOST2"},
      {EXIT_WITH_ERRORS, "EXIT_WITH_ERRORS"},
      {EXIT_WITH_ERRORS_MAX, "EXIT_WITH_ERRORS_MAX"},
      {EXIT_OVERQUOTA, "EXIT_OVERQUOTA"},
      {EXIT_ERR_APPEND, "EXIT_ERR_APPEND"},
      {EXIT_ERR_FETCH, "EXIT_ERR_FETCH"},
      {EXIT_ERR_CREATE, "EXIT_ERR_CREATE"},
      {EXIT_ERR_SELECT, "EXIT_ERR_SELECT"},
      {EXIT_TRANSFER_EXCEEDED, "EXIT_TRANSFER_EXCEEDED"},
      {EXIT_ERR_APPEND_VIRUS, "EXIT_ERR_APPEND_VIRUS"},
      {EXIT_ERR_FLAGS, "EXIT_ERR_FLAGS"},
      {EXIT_ERR_SEARCH, "EXIT_ERR_SEARCH"},
      {EXIT_AUTHENTICATION_FAILURE_USER1, "EXIT_AUTHENTICATION_FAILURE_USER1"},
      {EXIT_AUTHENTICATION_FAILURE_USER2, "EXIT_AUTHENTICATION_FAILURE_USER2"},
      {EXIT_TESTS_FAILED, "EXIT_TESTS_FAILED"},
  };
  return table;
}

// Only the two password variables are dropped, so children still inherit the rest of this
// process's environment.
std::vector<std::string> child_environment() { return util::environment_without({PASSWORD_ENV1, PASSWORD_ENV2}); }

// Example: pid 4242 with logfile "x.log" gives "4242\nx.log\n". An empty logfile gives only
// "4242\n".
std::string pid_file_text(long pid, const std::string& logfile) {
  std::string text = std::to_string(pid) + "\n";
  if (!logfile.empty()) text += logfile + "\n";
  return text;
}

// Example: ("T", 3.6, 5, 20) gives "ETA: T  4 s  5/20 msgs left", because %.0f rounds 3.6 to 4. A
// total of 0 gives the empty string, so a run with nothing to count prints no ETA.
std::string format_eta_line(const std::string& end_time, double last_msg_seconds, long long left, long long total) {
  if (total == 0) return "";
  return "ETA: " + end_time + "  " + util::strfmt("%.0f", last_msg_seconds) + " s  " + std::to_string(left) + "/" +
         std::to_string(total) + " msgs left";
}

std::optional<EtaLine> parse_eta_line(std::string_view line) {
  // The pattern is compiled once and searched anywhere in the line. The lazy end-time group stops
  // at the first blanks that are followed by "<number> s". The seconds are matched but not kept.
  static const util::Regex re = *util::Regex::compile(R"(ETA:\s+(.+?)\s+(\d+\.?\d*\s+s)\s+(\d+/\d+)\s+msgs\s+left)");
  util::SearchResult m = re.search(line);
  if (!m) return std::nullopt;
  EtaLine eta;
  eta.end_time = std::string(m.match.group(1));
  const std::string counts = std::string(m.match.group(3));
  // The count group's pattern requires a slash, so slash is never npos here.
  const auto slash = counts.find('/');
  try {
    eta.left = std::stoll(counts.substr(0, slash));
    eta.total = std::stoll(counts.substr(slash + 1));
  } catch (const std::exception&) {
    return std::nullopt;  // counts beyond a long long: no progress to show
  }
  return eta;
}

}  // namespace contract
