// test-label: e2e
// Two host-1 folders that map to one host-2 folder: both are copied, and
// no pass deletes there what the other pass copied.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/dovecot.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"

namespace tidewell::testing {
namespace {

std::string mail(const std::string& id, const std::string& subject) {
  return "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + subject +
         "\nDate: Mon, 01 Jan 2024 10:00:00 +0000\nMessage-ID: <" + id + "@example.org>\n\nHello.\n";
}

std::vector<std::string> lines_with(const std::string& out, const std::string& piece) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.find(piece) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

TEST(MergedFolders, BothCopiedAndNeitherPassDeletesTheOthersMail) {
  auto slash = slash_server();
  auto dot = dot_server();
  ASSERT_TRUE(slash && dot);
  for (const char* option : {"--delete2", "--delete2duplicates"}) {
    SCOPED_TRACE(option);
    UserLease l1 = lease_spare_user(*slash);
    UserLease l2 = lease_spare_user(*dot);
    // "INBOX/Sub" and "Sub" both become "INBOX.Sub" on the "." server.
    seed_message(*slash, l1.user(), "INBOX/Sub", mail("s1", "inner"));
    seed_message(*slash, l1.user(), "Sub", mail("s2", "outer"));
    seed_message(*slash, l1.user(), "Sub", mail("s1", "inner"));
    const std::string dir = make_temp_dir("tw-merge");
    std::vector<std::string> argv{tidewell_bin()};
    for (auto& w : side_args(1, Account{&*slash, l1.user()})) argv.push_back(w);
    for (auto& w : side_args(2, Account{&*dot, l2.user()})) argv.push_back(w);
    for (const char* w : {"--nofoldersizes", "--nofoldersizesatend", option}) argv.push_back(w);
    ProcessOptions o;
    o.cwd = dir;
    o.set_env["HOME"] = dir;
    o.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};

    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      ProcessResult r = run_process(argv, o);
      // The deletions asked for did not happen: a counted error, one line.
      EXPECT_NE(r.status, 0) << r.out << r.err;
      std::vector<std::string> said = lines_with(r.out + r.err, "receives host1 folders");
      ASSERT_EQ(said.size(), 1u) << r.out << r.err;
      EXPECT_NE(said[0].find("[INBOX.Sub]"), std::string::npos) << said[0];
      EXPECT_NE(said[0].find("[INBOX/Sub]"), std::string::npos) << said[0];
      EXPECT_NE(said[0].find("[Sub]"), std::string::npos) << said[0];
      EXPECT_TRUE(lines_with(r.out, "marked \\Deleted").empty()) << r.out;
      EXPECT_TRUE(lines_with(r.out, "deleting duplicate").empty()) << r.out;
      EXPECT_EQ(subjects(*dot, l2.user(), "INBOX.Sub"), (std::multiset<std::string>{"inner", "outer"})) << r.out;
    }
  }
}

}  // namespace
}  // namespace tidewell::testing
