#include "frontend/jobs/job_runs.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>

#include "contract/exit_status.hpp"
#include "frontend/jobs/advanced_values.hpp"
#include "frontend/jobs/seams.hpp"

namespace corvane {

namespace {

// Retry state of one job run, shared by every rerun of it.
struct RetryState {
  SyncJob entry;
  Command sync_cmd;
  long long limit = 3;
  long long attempts = 0;
};

constexpr long long kMaxLimit = std::numeric_limits<long long>::max();
constexpr long long kMinLimit = std::numeric_limits<long long>::min();

// A real truncated toward zero; beyond the range of long long, clamped to it
// (casting such a value is undefined).
std::optional<long long> truncated(double d) {
  if (std::isnan(d)) return std::nullopt;
  // 2^63 is exact as a double; every double below it converts.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return kMaxLimit;
  if (d < -kTwo63) return kMinLimit;
  return static_cast<long long>(std::trunc(d));
}

void on_finish(const std::shared_ptr<RetryState>& rs, int rc);

FinishCallback finish_callback(const std::shared_ptr<RetryState>& rs) {
  return [rs](int rc) { on_finish(rs, rc); };
}

void on_finish(const std::shared_ptr<RetryState>& rs, int rc) {
  if (rc != contract::EXIT_AUTHENTICATION_FAILURE_USER1 && rc != contract::EXIT_AUTHENTICATION_FAILURE_USER2) return;
  const bool source = rc == contract::EXIT_AUTHENTICATION_FAILURE_USER1;
  const std::string marker = job_text(rs->entry, source ? "oauth" : "oauth2");
  const std::string user = job_text(rs->entry, source ? "user" : "user2");
  const std::string provider = provider_name(marker);
  const std::string side = source ? "source" : "destination";

  say("Authentication Failed: Refreshing Tokens");
  if (provider.empty()) {
    say("[Exit " + std::to_string(rc) + " received but no OAuth provider configured for the " + side +
        " account -- not retrying]");
    return;
  }
  Command refresh;
  try {
    refresh = tokenmint_command(provider, user, _token_file(marker, user));
  } catch (const TokenPathError& e) {
    say(e.what());
    return;
  }
  rs->attempts += 1;
  if (rs->limit != 0 && rs->attempts > rs->limit) {
    say("[Retry limit of " + std::to_string(rs->limit) + " reached -- giving up]");
    return;
  }
  say("[Token expired on " + side + " account (exit " + std::to_string(rc) +
      ") -- refreshing OAuth token, attempt " + std::to_string(rs->attempts) + "/" +
      (rs->limit == 0 ? std::string("unlimited") : std::to_string(rs->limit)) + "...]");
  run_cmd(refresh, [rs](int rc2) {
    if (rc2 == 0) {
      say("[Token refresh succeeded -- retrying sync...]");
      run_cmd(rs->sync_cmd, finish_callback(rs));
    } else {
      say("[Token refresh failed (exit " + std::to_string(rc2) + ") -- sync not retried]");
    }
  });
}

bool g_sync_all_running = false;

// Runs the saved job `account` and waits for it; when nothing could be
// started for it, says why and returns that line.
std::optional<std::string> run_job(const std::string& account) {
  SyncJob entry;
  if (const SyncJob* stored = accounts.find(account)) entry = *stored;
  if (Ui* u = ui()) {
    auto selected = u->dropdown_selection();
    if (selected && *selected == account) {
      _sync_fields_to_current();
      entry = store_current_as(account);
    }
  }
  Command sync_cmd;
  std::string not_started;
  try {
    sync_cmd = _build_sync_cmd(entry);
  } catch (const SplitError& e) {
    std::cerr << "corvane: job " << account << ": cannot split its extra options: " << e.what() << "\n";
    not_started = "[Job \"" + account + "\" not started: its custom options cannot be split into words (" +
                  e.what() + ")]";
  } catch (const TokenPathError& e) {
    not_started = e.what();
  }
  if (!not_started.empty()) {
    say(not_started);
    return not_started;
  }
  run_cmd(sync_cmd, _reauth_and_retry(entry, sync_cmd));
  wait_for_cmd();
  return std::nullopt;
}

}  // namespace

long long retry_limit_of(const SyncJob& entry) {
  const JobValue* v = entry.find("retries");
  if (!v) return 3;
  if (v->is_int()) return std::get<std::int64_t>(v->v);
  if (v->is_bool()) return std::get<bool>(v->v) ? 1 : 0;
  if (v->is_double()) return truncated(std::get<double>(v->v)).value_or(3);
  if (v->is_text()) return parse_whole_number(std::get<std::string>(v->v), true).value_or(3);
  // A file's integer beyond 64 bits is kept as its JSON text.
  if (v->is_raw()) return parse_whole_number(std::get<JobValue::Raw>(v->v).json, true).value_or(3);
  return 3;
}

FinishCallback _reauth_and_retry(const SyncJob& entry, const Command& sync_cmd, std::optional<long long> max_retries) {
  auto rs = std::make_shared<RetryState>();
  rs->entry = entry;
  rs->sync_cmd = sync_cmd;
  rs->limit = max_retries ? *max_retries : retry_limit_of(entry);
  return finish_callback(rs);
}

void dosync(const std::string& account) { run_job(account); }

void sync_all() {
  if (g_sync_all_running) {
    say(ALREADY_RUNNING_TEXT);
    return;
  }
  if (accounts.empty()) {
    if (Ui* u = ui()) u->set_output("No accounts loaded.\n");
    return;
  }
  std::vector<std::string> keys = accounts.keys();
  std::sort(keys.begin(), keys.end());  // byte order; code point order for UTF-8
  struct Pass {
    Pass() { g_sync_all_running = true; }
    ~Pass() { g_sync_all_running = false; }
  } pass;
  // A later job's header replaces the pane: the lines of jobs that were not
  // started and went with it are said again once the pass is over.
  std::vector<std::string> replaced, in_pane;
  for (const auto& key : keys) {
    const bool refused = cmd_running();  // a refused start leaves the pane as it is
    if (auto line = run_job(key)) {
      in_pane.push_back(*line);
    } else if (!refused) {
      replaced.insert(replaced.end(), in_pane.begin(), in_pane.end());
      in_pane.clear();
    }
  }
  for (const auto& line : replaced) say(line);
}

}  // namespace corvane
