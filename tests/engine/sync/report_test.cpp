// Statistics block, ETA line, time texts and the folder-size table layout,
// with a fixed clock and time zone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {
namespace {

using Lines = std::vector<std::string>;

// 2026-12-13 07:19:54 UTC, a Sunday.
constexpr double kT0 = 1797146394;

// TZ is pinned to UTC so time texts come out the same on every machine, and every logged line is
// collected in `lines`.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // tzset makes the C library read the new TZ before the next local-time conversion.
    tzset();
    logger().reset();
    logger().set_level(LogLevel::Info);
    logger().add_output([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { logger().reset(); }

  // A run whose clock stands still at `now`.
  std::unique_ptr<Tidewell> run_at(double now) {
    // Default options with no hosts, so nothing connects.
    auto tw = std::make_unique<Tidewell>(SyncOptions{});
    now_ = now;
    // The lambda reads the fixture's now_, so it sees the time of the latest run_at, and a run
    // must not outlive the fixture.
    tw->clock.now = [this] { return now_; };
    // With start and transfer start both at kT0, elapsed time is now - kT0.
    tw->timestart = kT0;
    tw->begin_transfer_time = kT0;
    return tw;
  }

  double now_ = kT0;
  Lines lines;
};

TEST_F(Report, TimeTextIsEnglishWithTwoDigitFields) {
  struct Case {
    double t;
    std::string text;
  };
  // 1709247901.999 shows as :01, not :02: the fraction is dropped, not rounded. The day is a leap
  // day.
  const Case cases[] = {
      {0, "Thursday 01 January 1970-01-01 00:00:00"},
      {kT0, "Sunday 13 December 2026-12-13 07:19:54"},
      {1709247901.999, "Thursday 29 February 2024-02-29 23:05:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text(c.t), c.text);
  // Paris is an hour ahead of UTC in December, so 07:19:54 shows as 08:19:54; the next test's
  // SetUp sets UTC back.
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  EXPECT_EQ(time_text(kT0), "Sunday 13 December 2026-12-13 08:19:54");
}

TEST_F(Report, StatisticsLines) {
  struct Case {
    double seconds = 0;  // from the start of the transfer
    int64_t transferred = 0, skipped = 0, deleted = 0, bytes = 0, bytes_skipped = 0, errors = 0;
    Lines expected;
  };
  const std::string start = "Transfer started on  : Sunday 13 December 2026-12-13 07:19:54";
  // With zero time, every rate shows 0.0 instead of dividing by zero.
  const Case cases[] = {
      {.expected = {"++++ Statistics", start, "Transfer ended on    : Sunday 13 December 2026-12-13 07:19:54",
        "Transfer time        : 0.0 sec", "Messages transferred : 0", "Messages skipped     : 0",
        "Messages void (h1)   : 0", "Messages void (h2)   : 0", "Folders deleted h2   : 0",
        "Total bytes transferred: 0 (0.000 KiB)", "Total bytes skipped    : 0 (0.000 KiB)",
        "Message rate           : 0.0 msg/s", "Average bandwidth      : 0.0 KiB/s", "Detected 0 errors"}},
      {.seconds = 12.5,
       .transferred = 25,
       .skipped = 3,
       .deleted = 2,
       .bytes = 2 * 1024 * 1024,
       .bytes_skipped = 1536,
       .errors = 4,
       .expected = {"++++ Statistics", start, "Transfer ended on    : Sunday 13 December 2026-12-13 07:20:06",
        "Transfer time        : 12.5 sec", "Messages transferred : 25", "Messages skipped     : 3",
        "Messages void (h1)   : 0", "Messages void (h2)   : 0", "Folders deleted h2   : 2",
        "Total bytes transferred: 2097152 (2.000 MiB)", "Total bytes skipped    : 1536 (1.500 KiB)",
        "Message rate           : 2.0 msg/s", "Average bandwidth      : 163.8 KiB/s", "Detected 4 errors"}},
      // Under a second: the rates use the time as it is, no rounding to zero first.
      {.seconds = 0.25,
       .transferred = 1,
       .bytes = 512,
       .expected = {"++++ Statistics", start, "Transfer ended on    : Sunday 13 December 2026-12-13 07:19:54",
        "Transfer time        : 0.2 sec", "Messages transferred : 1", "Messages skipped     : 0",
        "Messages void (h1)   : 0", "Messages void (h2)   : 0", "Folders deleted h2   : 0",
        "Total bytes transferred: 512 (0.500 KiB)", "Total bytes skipped    : 0 (0.000 KiB)",
        "Message rate           : 4.0 msg/s", "Average bandwidth      : 2.0 KiB/s", "Detected 0 errors"}},
  };
  for (const auto& c : cases) {
    auto tw = run_at(kT0 + c.seconds);
    tw->counters.nb_msg_transferred = c.transferred;
    tw->counters.nb_msg_skipped = c.skipped;
    tw->counters.deleted_folders_h2 = c.deleted;
    tw->counters.total_bytes_transferred = c.bytes;
    tw->counters.total_bytes_skipped = c.bytes_skipped;
    tw->counters.nb_errors = c.errors;
    // _stats_lines takes the end time as an argument; do_and_print_stats reads the run's clock,
    // stopped at the same moment, and must log exactly the same lines.
    EXPECT_EQ(tw->_stats_lines(kT0 + c.seconds), c.expected) << c.seconds;
    lines.clear();
    tw->do_and_print_stats();
    EXPECT_EQ(lines, c.expected) << c.seconds;
  }
}

TEST_F(Report, FailedMessagesGoToStandardOutputOnlyAndBeforeTheStatistics) {
  // Everything the logger writes also goes to standard output here, so the
  // order of the two can be seen.
  logger().add_output([](std::string_view l) {
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fputc('\n', stdout);
  });
  auto tw = run_at(kT0);
  // The failed-messages text starts as its header alone, and a header alone prints nothing.
  ASSERT_EQ(FAILEDMESSAGES(), FAILEDMESSAGES_HEADER);
  ::testing::internal::CaptureStdout();
  tw->do_and_print_stats();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Failed Message Transfers"), std::string::npos);
  EXPECT_EQ(out.rfind("++++ Statistics\n", 0), 0u);

  // Once it holds a line, the whole failed-messages text must reach standard output ahead of the
  // statistics, while the log's first line is still the statistics heading.
  FAILEDMESSAGES() += "- msg INBOX/7 could not be appended\r\n";
  lines.clear();
  ::testing::internal::CaptureStdout();
  tw->do_and_print_stats();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind(FAILEDMESSAGES() + "++++ Statistics\n", 0), 0u) << out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "++++ Statistics") << "the block must stay out of the log";
}

TEST_F(Report, EtaLine) {
  struct Case {
    double elapsed = 0;
    int64_t processed = 0, total = 0;
    double duration = 0;  // of the last message
    std::string expected;
  };
  // Without a known total there is no line, and before any message is done the estimate is now,
  // with everything left. With 5 of 20 done in 10 s, the 15 left take 15 × 2 = 30 s, giving
  // 07:20:34. The "N s" figure is the last message's time rounded (0.4 to 0, 2.5 to 2, 3.5 to 4).
  // More done than the total leaves 0, with the estimate at now.
  const Case cases[] = {
      {.elapsed = 10, .processed = 5, .total = 0, .duration = 1, .expected = ""},
      {.elapsed = 10, .processed = 0, .total = 0, .expected = ""},
      {.elapsed = 10, .processed = 0, .total = 500,
       .expected = "ETA: Sunday 13 December 2026-12-13 07:20:04  0 s  500/500 msgs left"},
      {.elapsed = 10, .processed = 5, .total = 20, .duration = 0.4,
       .expected = "ETA: Sunday 13 December 2026-12-13 07:20:34  0 s  15/20 msgs left"},
      {.elapsed = 10, .processed = 5, .total = 20, .duration = 2.5,
       .expected = "ETA: Sunday 13 December 2026-12-13 07:20:34  2 s  15/20 msgs left"},
      {.elapsed = 10, .processed = 5, .total = 20, .duration = 3.5,
       .expected = "ETA: Sunday 13 December 2026-12-13 07:20:34  4 s  15/20 msgs left"},
      {.elapsed = 10, .processed = 25, .total = 20, .duration = 1,
       .expected = "ETA: Sunday 13 December 2026-12-13 07:20:04  1 s  0/20 msgs left"},
      {.elapsed = 0, .processed = 1, .total = 3,
       .expected = "ETA: Sunday 13 December 2026-12-13 07:19:54  0 s  2/3 msgs left"},
  };
  for (const auto& c : cases) {
    auto tw = run_at(kT0 + c.elapsed);
    tw->counters._global_msg_idx = c.processed;
    tw->counters._total_h1_msgs = c.total;
    EXPECT_EQ(tw->eta(c.duration), c.expected) << c.elapsed << " " << c.processed << "/" << c.total;
  }
  // An estimate beyond what local time can show still gives a line.
  auto tw = run_at(kT0 + 1e12);
  tw->counters._global_msg_idx = 1;
  tw->counters._total_h1_msgs = 1000000;
  EXPECT_EQ(tw->eta(0).rfind("ETA: ", 0), 0u);
}

TEST_F(Report, FolderSizeTableWithoutServers) {
  // Without hosts there are no host 2 rows and no differences; the "before" table keeps its three
  // advice lines and host 1's zero totals.
  auto tw = run_at(kT0);
  std::string text = tw->_print_folder_sizes({}, "before");
  const Lines empty_before = {
      "Folders sizes before the synchronization. It can take some time. Be patient.",
      "You can remove foldersizes listings by using \"--nofoldersizes\" and \"--nofoldersizesatend\"",
      "but then you will also lose the ETA (Estimation Time of Arrival) given after each message copy.",
      "Host1 Nb folders:                        0 folders",
      "Host1 Nb messages:                       0 messages",
      "Host1 Total size:                   0 bytes (0.000 KiB)",
      "Host1 Biggest message:              0 bytes (0.000 KiB)",
      "Time spent on sizing:        0.0 seconds",
  };
  EXPECT_EQ(lines, empty_before);
  std::string joined;
  for (const auto& l : empty_before) joined += (joined.empty() ? "" : "\n") + l;
  EXPECT_EQ(text, joined);

  // Names are padded to 40 characters, not bytes.
  lines.clear();
  // Without a connection every folder measures zero. The modified-UTF-7 name is also shown
  // decoded, and since ü is two bytes in UTF-8, the padding counts characters.
  tw->_print_folder_sizes({"Entw&APw-rfe", "INBOX"}, "after");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Folders sizes after the synchronization.");
  EXPECT_EQ(lines[1], "You can remove this foldersizes listing by using  \"--nofoldersizesatend\"");
  EXPECT_EQ(lines[2],
            "Host1 folder     1/2 [Entw&APw-rfe] = [Entw\u00fcrfe]              Size:           0 Messages:     0 "
            "Biggest:           0");
  EXPECT_EQ(lines[3],
            "Host1 folder     2/2 [INBOX]                                  Size:           0 Messages:     0 "
            "Biggest:           0");
  EXPECT_EQ(lines[4], "Host1 Nb folders:                        2 folders");
}

}  // namespace
}  // namespace tidewell
