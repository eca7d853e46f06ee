// The pause after each copied message, driven by a fake clock.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {
namespace {

// A run whose clock only moves when told to (or when the run sleeps).
struct ThrottledRun {
  explicit ThrottledRun(SyncOptions opts) : tw(std::move(opts)) {
    tw.clock.now = [this] { return t; };
    tw.clock.sleep = [this](double s) {
      pauses.push_back(s);
      t += s;
    };
    tw.begin_transfer_time = 0;
    logger().reset();
    logger().set_level(LogLevel::Info);
    logger().add_output([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~ThrottledRun() { logger().reset(); }

  // One message of `bytes` copied, taking `seconds`, then the throttle.
  void copy(int64_t bytes, double seconds) {
    t += seconds;
    ++tw.counters.nb_msg_transferred;
    tw.counters.total_bytes_transferred += bytes;
    tw._sleep_if_needed();
  }

  Tidewell tw;
  double t = 0;
  std::vector<double> pauses;
  std::vector<std::string> lines;
};

struct Case {
  const char* name;
  std::optional<double> msgs_per_s{};
  std::optional<int64_t> bytes_per_s{};
  std::optional<int64_t> bytes_after{};
  std::optional<double> maxsleep{};
  int64_t msgs = 0;  // transferred so far
  int64_t bytes = 0;
  double elapsed = 0;
  double pause = 0;  // 0: none, and no line
};

TEST(SleepIfNeeded, PausesByTheRunWideRates) {
  const Case cases[] = {
      {.name = "no limits", .msgs = 1000, .bytes = 1 << 30, .elapsed = 0.5},
      {.name = "limits of 0 mean none",
       .msgs_per_s = 0.0, .bytes_per_s = 0, .msgs = 1000, .bytes = 1 << 30, .elapsed = 0.5},
      {.name = "tenth message at 2 s, 4 msgs/s", .msgs_per_s = 4.0, .msgs = 10, .elapsed = 2.0, .pause = 0.5},
      {.name = "behind the message rate", .msgs_per_s = 4.0, .msgs = 10, .elapsed = 3.0},
      {.name = "default cap of 2 s", .msgs_per_s = 1.0, .msgs = 100, .elapsed = 1.0, .pause = 2.0},
      {.name = "maxsleep caps", .msgs_per_s = 1.0, .maxsleep = 0.25, .msgs = 100, .elapsed = 1.0, .pause = 0.25},
      {.name = "maxsleep 0 stands for 2 s",
       .msgs_per_s = 1.0, .maxsleep = 0.0, .msgs = 100, .elapsed = 1.0, .pause = 2.0},
      {.name = "negative maxsleep: never a pause", .msgs_per_s = 1.0, .maxsleep = -1.0, .msgs = 100, .elapsed = 1.0},
      {.name = "byte rate",
       .bytes_per_s = 1000, .maxsleep = 10.0, .msgs = 1, .bytes = 5000, .elapsed = 2.0, .pause = 3.0},
      {.name = "byte rate past the allowance",
       .bytes_per_s = 1000, .bytes_after = 4000, .msgs = 1, .bytes = 5000, .elapsed = 0.5, .pause = 0.5},
      {.name = "byte rate within the allowance",
       .bytes_per_s = 1000, .bytes_after = 4000, .msgs = 1, .bytes = 3999, .elapsed = 0.001},
      {.name = "the larger of both",
       .msgs_per_s = 10.0, .bytes_per_s = 1000, .msgs = 10, .bytes = 1500, .elapsed = 0.5, .pause = 1.0},
      // Rates so slow that the pause passes any clock, even a double.
      {.name = "a pause beyond any clock: the longest",
       .msgs_per_s = 1e-300, .maxsleep = 1e300, .msgs = 1, .elapsed = 0.5, .pause = LONGEST_WAIT},
      {.name = "an infinite pause: the longest",
       .msgs_per_s = 1e-320, .maxsleep = 1e308, .msgs = 2, .elapsed = 0.5, .pause = LONGEST_WAIT},
      {.name = "bytes far ahead of their rate: the longest",
       .bytes_per_s = 1, .maxsleep = 1e300, .msgs = 1, .bytes = INT64_MAX, .elapsed = 0.5, .pause = LONGEST_WAIT},
      {.name = "maxsleep below the longest still caps",
       .msgs_per_s = 1e-300, .maxsleep = 5.0, .msgs = 1, .elapsed = 0.5, .pause = 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncOptions o;
    o.maxmessagespersecond = c.msgs_per_s;
    o.maxbytespersecond = c.bytes_per_s;
    o.maxbytesafter = c.bytes_after;
    if (c.maxsleep) o.maxsleep = c.maxsleep;
    ThrottledRun run(o);
    run.t = c.elapsed;
    run.tw.counters.nb_msg_transferred = c.msgs;
    run.tw.counters.total_bytes_transferred = c.bytes;
    run.tw._sleep_if_needed();
    if (c.pause == 0) {
      EXPECT_TRUE(run.pauses.empty());
      EXPECT_TRUE(run.lines.empty());
    } else {
      ASSERT_EQ(run.pauses.size(), 1u);
      EXPECT_NEAR(run.pauses[0], c.pause, 1e-9);
      char want[32];
      std::snprintf(want, sizeof want, "sleeping %.2fs", c.pause);
      EXPECT_EQ(run.lines, std::vector<std::string>{want});
    }
  }
}

TEST(SleepIfNeeded, KeepsAMeasuredRunUnderItsRates) {
  // 300 messages of 2000 bytes, each copied in 10 ms: far faster than allowed.
  SyncOptions o;
  o.maxmessagespersecond = 20.0;
  o.maxbytespersecond = 30000;
  o.maxbytesafter = 100000;
  o.maxsleep = 60.0;
  ThrottledRun run(o);
  for (int i = 0; i < 300; ++i) {
    run.copy(2000, 0.01);
    double elapsed = run.t;
    EXPECT_LE(run.tw.counters.nb_msg_transferred / elapsed, 20.0 + 1e-9) << "after message " << i + 1;
    double above = static_cast<double>(std::max<int64_t>(0, run.tw.counters.total_bytes_transferred - 100000));
    EXPECT_LE(above / elapsed, 30000.0 + 1e-6) << "after message " << i + 1;
  }
  // And no slower than needed: the run ends exactly when the tighter rate
  // allows (the byte rate, 250 messages past the allowance at 15 msgs/s).
  EXPECT_NEAR(run.t, std::max(300 / 20.0, 250 / 15.0), 1e-6);
}

TEST(SleepIfNeeded, CatchesUpOverSeveralMessagesWithinMaxsleep) {
  // At 2 msgs/s a burst of 20 instant messages, each allowed only 0.2 s of
  // pause, ends 6 s ahead; later messages take 1 s each and catch up.
  SyncOptions o;
  o.maxmessagespersecond = 2.0;
  o.maxsleep = 0.2;
  ThrottledRun run(o);
  for (int i = 0; i < 20; ++i) run.copy(100, 0.0);
  EXPECT_EQ(run.pauses.size(), 20u);
  for (int i = 0; i < 20; ++i) run.copy(100, 1.0);
  for (double p : run.pauses) EXPECT_LE(p, 0.2 + 1e-12);
  EXPECT_GT(run.pauses.size(), 25u);  // still ahead for several messages
  EXPECT_LE(run.tw.counters.nb_msg_transferred / run.t, 2.0);
  std::size_t before = run.pauses.size();
  run.copy(100, 1.0);
  EXPECT_EQ(run.pauses.size(), before);  // caught up
}

}  // namespace
}  // namespace tidewell
