#pragma once
// Token refresh with retry of a job run, one saved job, and every saved job in order.
#include <optional>
#include <string>

#include "frontend/jobs/runner.hpp"

namespace corvane {

// The finish callback of a job run: on 161/162 refreshes the failing side's
// token and reruns `sync_cmd`, at most `max_retries` times (the job's
// `retries`, 3 by default; 0 for no limit).
FinishCallback _reauth_and_retry(const SyncJob& entry, const Command& sync_cmd,
                                 std::optional<long long> max_retries = std::nullopt);
// The retry limit of a job: its `retries` read as a whole number (a real
// truncated toward zero, beyond long long clamped to it), else 3.
long long retry_limit_of(const SyncJob& entry);
// Runs the saved job `account` and waits for it and its refreshes and reruns.
void dosync(const std::string& account);
// Runs every saved job in sorted key order, each waited for.
void sync_all();

}  // namespace corvane
