/*
 * Keeps each message's report in arrival order and runs reports from the front as soon as none
 * ahead still waits, tracking the identities, errors and bytes the queued reports may still count.
 * A failing report empties the queue.
 */
#include "engine/sync/report_queue.hpp"

#include <utility>

namespace tidewell {

bool ReportQueue::run_front() {
  Report r = std::move(reports_.front());
  reports_.pop_front();
  // Erases one copy only, since several queued reports may carry the same identity.
  if (r.fp) fps_.erase(fps_.find(*r.fp));
  errors_ -= r.errors;
  bytes_ -= r.bytes;
  return r.run();
}

bool ReportQueue::run_ready() {
  while (!reports_.empty() && !reports_.front().waits)
    if (!run_front()) return false;
  return true;
}

bool ReportQueue::drain() {
  while (!reports_.empty())
    if (!run_front()) {
      reports_.clear();
      return false;
    }
  return true;
}

bool ReportQueue::push(Report r) {
  if (r.fp) fps_.insert(*r.fp);
  errors_ += r.errors;
  bytes_ += r.bytes;
  reports_.push_back(std::move(r));
  if (run_ready()) return true;
  reports_.clear();
  return false;
}

bool ReportQueue::run_next() { return run_front() && run_ready(); }

}  // namespace tidewell
