// test-label: e2e
// A filter command that outlives its 60 seconds, in a whole run: it is
// killed, its message is not copied, and the run goes on with the next one.
// Slow by nature (one full time-out).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dovecot.hpp"
#include "support/process.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

std::string message(const std::string& id) {
  return "From: sender@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@example.org>\r\n\r\nbody of " + id + "\r\n";
}

TEST(PipemessTimeout, KillsTheFilterAndDropsOnlyItsMessage) {
  auto s = slash_server();
  ASSERT_TRUE(s);
  UserLease a = lease_spare_user(*s), b = lease_spare_user(*s);
  seed_message(*s, a.user(), "INBOX", message("slow"));
  seed_message(*s, a.user(), "INBOX", message("fast"));

  // Hangs (with a background helper of its own) on the slow message only,
  // leaving a mark once it has lived 50 of its 60 seconds: it was not
  // killed early.
  std::string home = make_temp_dir("tw-pipe");
  const std::string lived = home + "/lived-50s";
  const std::string filter = "m=$(cat); case \"$m\" in *'Subject: slow'*) sleep 300 & sleep 50; touch " + lived +
                             "; sleep 300;; esac; printf '%s\\r\\n' \"$m\"";
  std::vector<std::string> argv{tidewell_bin(), "--host1", s->host, "--port1", std::to_string(s->port), "--user1",
                                a.user(), "--password1", a.password(), "--host2", s->host, "--port2",
                                std::to_string(s->port), "--user2", b.user(), "--password2", b.password(), "--nolog",
                                "--folder", "INBOX", "--pipemess", filter};
  // A filter never killed would hold the run until this kill.
  ProcessResult r = run_process(argv, run_options(home, 240));

  // The dropped message is a counted error; the other one is copied.
  EXPECT_EQ(r.status, 111) << r.out << r.err;
  EXPECT_NE(r.out.find("pipemess error " + filter + ": timed out after 60 seconds (msg INBOX/1 not copied)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(lived));
  std::vector<StoredMessage> copied = list_messages(*s, b.user(), "INBOX");
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_NE(copied[0].body.find("Subject: fast"), std::string::npos);
}

}  // namespace
}  // namespace tidewell::testing
