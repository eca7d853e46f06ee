// What the credential and batch panes decide, kept apart from their widgets:
// the login check's commands, a token success's entries, and batch keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frontend/jobs/command.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/runner.hpp"

namespace corvane {

// The commands of a Check Login press for one pane's account, which the
// engine always sees as its side 1: the login check, and with a provider
// marker the token refresh to run when that check ends with 161. Throws
// TokenPathError for a marker or user that names no token file.
struct LoginCheck {
  Command login;
  std::optional<Command> refresh;
};
LoginCheck login_check_commands(const std::string& user, const std::string& password, const std::string& host,
                                const std::string& marker);

// The finish callback of a Check Login press, empty without a refresh: on
// 161 it runs the refresh and, when that succeeds, the login check once more
// (a second refusal is only shown as its exit status).
FinishCallback login_check_finish(const LoginCheck& check);

// After a successful token run: the side's user, password, host and marker
// into job (suffix "" for the source side, anything else the destination).
void store_token_side(SyncJob& job, const std::string& suffix, const std::string& user,
                      const std::string& password, const std::string& host, const std::string& marker);

// A user name without surrounding white space, as the job stores it.
std::string trimmed_user(const std::string& text);

// base itself when it is no key of list, else base-2, base-3, ... the first free one.
std::string unique_batch_key(const Accounts& list, const std::string& base);

// The keys of list in character-code order (upper case before lower case,
// "x-10" before "x-2").
std::vector<std::string> sorted_keys(const Accounts& list);

}  // namespace corvane
