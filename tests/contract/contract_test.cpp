/*
 * Checks the shared contract. An ETA line built by format_eta_line must parse back through
 * parse_eta_line with the same end time and counts, even after a copy-log prefix. Malformed
 * progress lines must be refused. The pid file holds the pid, then an optional path, each on its
 * own line. The child environment drops the password variables but keeps other variables.
 */
#include <gtest/gtest.h>

#include "contract/environment.hpp"
#include "contract/eta.hpp"
#include "contract/files.hpp"

namespace contract {
namespace {

TEST(EtaLine, WhatTheEngineWritesTheFrontEndReads) {
  struct Row {
    std::string end;
    double seconds;
    long long left, total;
  };
  // The rows cover a duration under one second, nothing left, and left equal to total.
  const Row rows[] = {
      {"Monday 14 December 2026-12-14 10:15:00", 0.4, 40, 200},
      {"Tuesday 01 January 2030-01-01 00:00:00", 12.6, 0, 3},
      {"Friday 09 May 2025-05-09 23:59:59", 1, 3, 3},
  };
  for (const Row& r : rows) {
    const std::string line = "msg [INBOX] 12 {2048} copied to [INBOX] 1.2 msgs/s  " +
                             format_eta_line(r.end, r.seconds, r.left, r.total);
    auto eta = parse_eta_line(line);
    ASSERT_TRUE(eta) << line;
    EXPECT_EQ(eta->end_time, r.end);
    EXPECT_EQ(eta->left, r.left);
    EXPECT_EQ(eta->total, r.total);
  }
}

TEST(EtaLine, Format) {
  EXPECT_EQ(format_eta_line("Mon 2026", 2.5, 4, 10), "ETA: Mon 2026  2 s  4/10 msgs left");
  // A total of zero yields an empty line, not a "0/0" line.
  EXPECT_EQ(format_eta_line("Mon 2026", 1, 0, 0), "");
}

TEST(EtaLine, LinesWithoutProgress) {
  for (const char* line : {"", "ETA:", "ETA: soon  1 s  4 of 10 msgs left", "Examining Folders",
                           "ETA: x  1 s  99999999999999999999/1 msgs left"}) {
    EXPECT_FALSE(parse_eta_line(line)) << line;
  }
}

TEST(Files, PidFileText) {
  EXPECT_EQ(pid_file_text(42, ""), "42\n");
  EXPECT_EQ(pid_file_text(42, "/l/x.txt"), "42\n/l/x.txt\n");
}

TEST(Environment, ChildrenGetNoPasswords) {
  setenv(PASSWORD_ENV1, "s1", 1);
  setenv(PASSWORD_ENV2, "s2", 1);
  setenv("TW_CONTRACT_OTHER", "o", 1);
  auto env = child_environment();
  bool other = false;
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("TIDEWELL_PASSWORD", 0), 0u) << e;
    // Another variable must still pass through, so an empty environment cannot satisfy the test.
    other = other || e == "TW_CONTRACT_OTHER=o";
  }
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace contract
