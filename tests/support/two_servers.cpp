/*
 * Builds the options and command line of a whole run and reads its output. lines_of splits text,
 * which has_line, lines_with and missing_in_order then search, and explain formats a result for a
 * failure message. TwoServerE2E::SetUp fills in the servers and the directory that argv, options
 * and run use later.
 */
#include "support/two_servers.hpp"

#include <algorithm>

namespace tidewell::testing {

ProcessOptions run_options(const std::string& home, double timeout_seconds) {
  ProcessOptions o;
  o.cwd = home;
  o.set_env["HOME"] = home;
  // Both password variables are dropped from the inherited environment, so a password set in the
  // test program's own environment does not reach the run.
  o.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};
  o.timeout_seconds = timeout_seconds;
  return o;
}

// Splits on '\n' only. "a\n\nb" gives "a", "", "b"; a final line end adds no empty line; "" gives
// no lines; a '\r' before a line end stays in the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool has_line(const std::string& text, const std::string& line) { return has_line(lines_of(text), line); }

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> lines_with(const std::string& text, const std::string& piece) {
  std::vector<std::string> found;
  for (std::string& line : lines_of(text)) {
    if (line.find(piece) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

// Each expected line is sought only after the previous find, so lines {a, x, b} with expected {a,
// b} give "", while expected {b, a} give "a".
std::string missing_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const std::string& e : expected) {
    at = std::find(at, lines.end(), e);
    if (at == lines.end()) return e;
    ++at;
  }
  return "";
}

std::string explain(const ProcessResult& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

void TwoServerE2E::SetUp() {
  auto s = slash_server();
  auto d = dot_server();
  // A fatal failure here ends SetUp, and the test body is then not run.
  ASSERT_TRUE(s && d);
  slash_ = *s;
  dot_ = *d;
  dir_ = make_temp_dir("tw-e2e");
}

std::vector<std::string> TwoServerE2E::argv(const Account& a1, const Account& a2,
                                            const std::vector<std::string>& extra) const {
  std::vector<std::string> v{tidewell_bin()};
  for (auto& x : side_args(1, a1)) v.push_back(x);
  for (auto& x : side_args(2, a2)) v.push_back(x);
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

ProcessOptions TwoServerE2E::options(double timeout_seconds) const { return run_options(dir_, timeout_seconds); }

ProcessResult TwoServerE2E::run(const Account& a1, const Account& a2, const std::vector<std::string>& extra) const {
  return run_process(argv(a1, a2, extra), options());
}

}  // namespace tidewell::testing
