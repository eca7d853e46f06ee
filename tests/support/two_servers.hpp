#pragma once
// The shared fixture of the whole-run tests: the two local Dovecot servers,
// a private home directory, the command line of a run between two accounts,
// and the helpers that read its output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dovecot.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"

namespace tidewell::testing {

// Run options of a whole run: `home` as home and working directory, no
// password variables inherited, killed after `timeout_seconds`.
ProcessOptions run_options(const std::string& home, double timeout_seconds = 120);

// The lines of a program's output, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// True when one line of `text` is exactly `line`.
bool has_line(const std::string& text, const std::string& line);
// True when one of `lines` is exactly `line`.
bool has_line(const std::vector<std::string>& lines, const std::string& line);
// The lines of `text` that hold `piece`.
std::vector<std::string> lines_with(const std::string& text, const std::string& piece);
// "" when `expected` stands in `lines` in this order (other lines may come
// between); else the first line not found after its predecessor.
std::string missing_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected);
// Status and both outputs of a run, for a failure message.
std::string explain(const ProcessResult& r);

// Both servers (a missing one fails the test) and a private directory per test.
class TwoServerE2E : public ::testing::Test {
 protected:
  void SetUp() override;

  // The program, both accounts over plain IMAP, then `extra`.
  std::vector<std::string> argv(const Account& a1, const Account& a2,
                                const std::vector<std::string>& extra = {}) const;
  // run_options() with the test's directory.
  ProcessOptions options(double timeout_seconds = 180) const;
  // One run of argv(a1, a2, extra) with options().
  ProcessResult run(const Account& a1, const Account& a2, const std::vector<std::string>& extra = {}) const;

  ImapServerInfo slash_;
  ImapServerInfo dot_;
  std::string dir_;
};

}  // namespace tidewell::testing
