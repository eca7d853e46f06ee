#pragma once
// What each message of a folder pass prints and counts, run in message
// order, so that the appends of several messages can be in flight while
// later ones are read: a copy's report waits for its append's answer.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace tidewell {

class ReportQueue {
 public:
  struct Report {
    std::function<bool()> run;  // false: the folder pass ends here
    bool waits = false;         // waits for an append's answer
    std::optional<std::string> fp;
    int64_t errors = 0;  // errors it may count
    int64_t bytes = 0;   // bytes it may add to the copied bytes
  };

  // Queues a report; those that wait for nothing run as soon as they are
  // first. False when one ended the pass (the queue is then emptied).
  bool push(Report r);
  // Runs every report; false when one ended the pass.
  bool drain();
  // Runs the first report, then those after it that wait for nothing; false
  // when one ended the pass.
  bool run_next();
  bool empty() const { return reports_.empty(); }

  // A queued report may still enter this identity into host 2's index.
  bool holds(const std::string& fp) const { return fps_.count(fp) > 0; }
  // Errors and copied bytes the queued reports may still count.
  int64_t errors() const { return errors_; }
  int64_t bytes() const { return bytes_; }

 private:
  bool run_front();
  // Runs the reports at the front that wait for nothing.
  bool run_ready();

  std::deque<Report> reports_;
  std::multiset<std::string> fps_;
  int64_t errors_ = 0, bytes_ = 0;
};

}  // namespace tidewell
