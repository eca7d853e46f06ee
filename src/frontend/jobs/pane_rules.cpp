/*
 * Builds the argv of a Check Login press and wraps it in a retry callback, writes one side's
 * credentials into a job, and picks and orders batch keys. login_check_commands names the token
 * file for the login and prepares the refresh; login_check_finish turns both into the callback
 * passed with the login.
 */
#include "frontend/jobs/pane_rules.hpp"

#include <algorithm>

#include "contract/exit_status.hpp"
#include "util/text.hpp"

namespace corvane {

LoginCheck login_check_commands(const std::string& user, const std::string& password, const std::string& host,
                                const std::string& marker) {
  LoginCheck out;
  out.login = {engine_path(), "--justlogin", "--showpasswords", "--user1", user, "--host1", host};
  // Without a marker the password goes on the command line and no refresh is prepared, so
  // login_check_finish returns an empty callback.
  if (marker.empty()) {
    out.login.insert(out.login.end(), {"--password1", password});
    return out;
  }
  const std::string token_file = _token_file(marker, user);
  out.login.insert(out.login.end(), {"--oauthaccesstoken1", token_file});
  // Only the marker "365" is renamed, to office365, for the token tool; any other marker is passed
  // on as it stands.
  out.refresh = tokenmint_command(marker == "365" ? "office365" : marker, user, token_file);
  return out;
}

FinishCallback login_check_finish(const LoginCheck& check) {
  if (!check.refresh) return {};
  // The callback holds its own copies of both commands, so check need not outlive the press.
  return [login = check.login, refresh = *check.refresh](int rc) {
    if (rc != contract::EXIT_AUTHENTICATION_FAILURE_USER1) return;
    say("[Token expired -- refreshing OAuth token and retrying login...]");
    run_cmd(refresh, [login](int rc2) {
      if (rc2 == 0) {
        say("[Token refresh succeeded -- retrying login...]");
        run_cmd(login);
      } else {
        say("[Token refresh failed (exit " + std::to_string(rc2) + ") -- login not retried]");
      }
    });
  };
}

void store_token_side(SyncJob& job, const std::string& suffix, const std::string& user,
                      const std::string& password, const std::string& host, const std::string& marker) {
  // Any non-empty suffix selects the "2" keys: suffix "_dst" writes user2, password2, host2 and
  // oauth2.
  const std::string side = suffix.empty() ? "" : "2";
  job.set("user" + side, user);
  job.set("password" + side, password);
  job.set("host" + side, host);
  job.set("oauth" + side, marker);
}

std::string trimmed_user(const std::string& text) { return std::string(util::trim_ascii(text)); }

std::string unique_batch_key(const Accounts& list, const std::string& base) {
  if (!list.contains(base)) return base;
  // With "job" and "job-2" both taken, this returns "job-3".
  for (long n = 2;; ++n) {
    const std::string key = base + "-" + std::to_string(n);
    if (!list.contains(key)) return key;
  }
}

std::vector<std::string> sorted_keys(const Accounts& list) {
  std::vector<std::string> keys = list.keys();
  // std::string compares its chars as unsigned: UTF-8 bytes sort by code point.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace corvane
