// test-label: imap
// The local Dovecot servers are up with the accounts, mechanisms, TLS
// certificate and layouts that the other server tests rely on, and the
// seeding/inspection helpers read back exactly what they stored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/dovecot.hpp"
#include "support/process.hpp"

namespace tidewell::testing {
namespace {

// A bare socket speaking scripted lines, so the fixture is checked without our IMAP code.
class RawImap {
 public:
  explicit RawImap(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawImap() { close(fd_); }

  bool connected() const { return connected_; }

  // Returns the next line without its CRLF and keeps any bytes after it for the next call. On
  // close, error or time-out it returns "<closed>", and a partial line left in the buffer is never
  // returned.
  std::string read_line() {
    for (;;) {
      size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return line;
      }
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "<closed>";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The ASSERT
  // leaves only this helper, not the test.
  void send_line(const std::string& line) {
    std::string data = line + "\r\n";
    ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }

  // Sends a tagged command and returns every line up to and including the tagged one.
  std::vector<std::string> command(const std::string& tag, const std::string& text) {
    // The tagged reply is found by its "tag " prefix. "<closed>" also ends the loop, so a dropped
    // connection cannot spin forever.
    send_line(tag + " " + text);
    std::vector<std::string> lines;
    for (;;) {
      lines.push_back(read_line());
      if (lines.back().rfind(tag + " ", 0) == 0 || lines.back() == "<closed>") return lines;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Received bytes not yet handed out as lines.
  std::string buf_;
};

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, which the resize
// drops. For example, 5 bytes get a 4*((5+2)/3)+1 = 9-byte buffer and n = 8.
std::string b64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock yields 3 bytes per 4 characters and ignores padding, so the zero bytes that
// padding leaves at the end are trimmed. That trimming would also remove any real trailing NULs. A
// negative result becomes the "<bad base64>" text.
std::string unb64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// The answer is HMAC-MD5 of the decoded challenge, keyed with the secret and written as lowercase
// hex. It is sent as base64 of "user hex"; the 16-byte MAC gives 32 hex digits.
std::string cram_md5_answer(const std::string& user, const std::string& secret, const std::string& challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    // Two hex digits plus the NUL fill the three-byte buffer.
    std::snprintf(two, sizeof two, "%02x", mac[i]);
    hex += two;
  }
  return b64(user + " " + hex);
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Matches a substring anywhere in any line, unlike `contains`, which needs an exact element.
bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Both layouts accept connections on the plain port, greet with "* OK " and advertise STARTTLS in
// the greeting itself.
TEST(DovecotFixture, BothServersGreetOnThePlainPort) {
  // A missing server fails here, while the connection tests silently skip in that case.
  for (auto server : {slash_server(), dot_server()}) {
    ASSERT_TRUE(server);
    RawImap imap(server->port);
    ASSERT_TRUE(imap.connected()) << server->layout << " port " << server->port;
    std::string greeting = imap.read_line();
    EXPECT_EQ(greeting.rfind("* OK ", 0), 0u) << greeting;
    EXPECT_NE(greeting.find("STARTTLS"), std::string::npos) << greeting;
  }
}

// Each mechanism with the right and the wrong secret; the password and the
// token must not stand in for each other.
TEST(DovecotFixture, MechanismsAcceptOnlyTheirOwnSecret) {
  auto server = slash_server();
  ASSERT_TRUE(server);
  // The named account "dave", so the mechanisms below can spell the user out.
  UserLease lease = lease_user(*server, "dave");
  const std::string pw = lease.password(), tok = lease.token();
  struct Case {
    std::string name;
    std::string mechanism;  // empty for LOGIN
    std::string secret;
    bool ok;
  };
  // Each secret is tried both where it belongs and where it does not, plus wrong values for
  // CRAM-MD5 and XOAUTH2.
  const Case cases[] = {
      {"login with password", "", pw, true},
      {"login with token", "", tok, false},
      {"plain with password", "PLAIN", pw, true},
      {"plain with token", "PLAIN", tok, false},
      {"cram-md5 with password", "CRAM-MD5", pw, true},
      {"cram-md5 with wrong password", "CRAM-MD5", "secret-nobody", false},
      {"xoauth2 with token", "XOAUTH2", tok, true},
      {"xoauth2 with password", "XOAUTH2", pw, false},
      {"xoauth2 with wrong token", "XOAUTH2", "token-wrong", false},
      {"oauthbearer with token", "OAUTHBEARER", tok, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawImap imap(server->port);
    ASSERT_TRUE(imap.connected());
    imap.read_line();
    std::string final_line;
    if (c.mechanism.empty()) {
      final_line = imap.command("a1", "LOGIN dave " + c.secret).back();
    } else if (c.mechanism == "PLAIN") {
      // The PLAIN response is NUL, user, NUL, password with an empty authorization id. The
      // explicit length of 6 keeps the embedded NULs.
      final_line = imap.command("a1", "AUTHENTICATE PLAIN " + b64(std::string("\0dave\0", 6) + c.secret)).back();
    } else if (c.mechanism == "CRAM-MD5") {
      // No initial response is sent; the server answers with a "+ " line carrying the base64
      // challenge.
      imap.send_line("a1 AUTHENTICATE CRAM-MD5");
      std::string challenge = imap.read_line();
      ASSERT_EQ(challenge.rfind("+ ", 0), 0u) << challenge;
      imap.send_line(cram_md5_answer("dave", c.secret, unb64(challenge.substr(2))));
      final_line = imap.read_line();
    } else {
      // XOAUTH2 starts with "user=", while OAUTHBEARER starts with the "n,a=dave," header. Both
      // end with \x01\x01.
      std::string ir = c.mechanism == "XOAUTH2" ? "user=dave\x01" "auth=Bearer " + c.secret + "\x01\x01"
                                                : "n,a=dave,\x01" "auth=Bearer " + c.secret + "\x01\x01";
      imap.send_line("a1 AUTHENTICATE " + c.mechanism + " " + b64(ir));
      final_line = imap.read_line();
      if (!c.ok) {
        // A refused bearer token gets the JSON error challenge before the NO.
        ASSERT_EQ(final_line.rfind("+ ", 0), 0u) << final_line;
        EXPECT_NE(unb64(final_line.substr(2)).find("\"status\":\"401\""), std::string::npos) << final_line;
        // An empty line answers the error challenge, and the server then sends its final tagged
        // NO.
        imap.send_line("");
        final_line = imap.read_line();
      }
    }
    EXPECT_EQ(final_line.rfind(c.ok ? "a1 OK" : "a1 NO", 0), 0u) << final_line;
  }
}

// On the slash server, the "tiny" account advertises compression, QUOTA and UIDPLUS and has a
// storage quota. The dot server advertises no QUOTA and shows a single "INBOX." namespace with "."
// as separator.
TEST(DovecotFixture, CapabilitiesAfterLoginAndQuotas) {
  auto slash = slash_server();
  auto dot = dot_server();
  ASSERT_TRUE(slash && dot);
  {
    UserLease lease = lease_user(*slash, "tiny");
    RawImap imap(slash->port);
    imap.read_line();
    auto login = imap.command("a1", "LOGIN tiny " + lease.password());
    ASSERT_EQ(login.back().rfind("a1 OK", 0), 0u) << login.back();
    // Capabilities after login may come untagged or in the tagged OK, so every line is searched.
    EXPECT_TRUE(any_line_has(login, " COMPRESS=DEFLATE")) << login.back();
    EXPECT_TRUE(any_line_has(login, " QUOTA")) << login.back();
    EXPECT_TRUE(any_line_has(login, " UIDPLUS")) << login.back();
    auto quota = imap.command("a2", "GETQUOTAROOT INBOX");
    // The freshly leased account uses 0 against a limit of 20, in the units the server reports.
    EXPECT_TRUE(any_line_has(quota, "(STORAGE 0 20)")) << quota.front();
  }
  {
    UserLease lease = lease_spare_user(*dot);
    RawImap imap(dot->port);
    imap.read_line();
    auto login = imap.command("a1", "LOGIN " + lease.user() + " " + lease.password());
    ASSERT_EQ(login.back().rfind("a1 OK", 0), 0u) << login.back();
    EXPECT_TRUE(any_line_has(login, " COMPRESS=DEFLATE")) << login.back();
    EXPECT_FALSE(any_line_has(login, " QUOTA")) << login.back();
    auto ns = imap.command("a2", "NAMESPACE");
    EXPECT_EQ(ns.front(), "* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL");
  }
}

// Messages seeded with flags and internal dates are read back in UID order. Bare LFs come back as
// CRLF, while a NUL, a form feed, an 8-bit byte and a "uid: 9" line survive.
TEST(DovecotFixture, SeededMessagesReadBackExactly) {
  auto server = slash_server();
  ASSERT_TRUE(server);
  UserLease lease = lease_spare_user(*server);
  const std::string folder = "Projekte/Entwürfe";
  const std::string first =
      "From: a@example.org\r\nSubject: first\r\n\r\nline one\r\nform\ffeed\r\n";
  // Includes what separates records in doveadm's output.
  static const char second_raw[] = "Subject: second\n\nbare LF, a NUL \0, 8-bit \xff\n\f\nuid: 9\n";
  static const char second_fetched[] = "Subject: second\r\n\r\nbare LF, a NUL \0, 8-bit \xff\r\n\f\r\nuid: 9\r\n";
  // sizeof minus one drops only the terminator, so the embedded NUL stays in the message.
  const std::string second(second_raw, sizeof second_raw - 1);
  seed_message(*server, lease.user(), folder, first, {"\\Seen", "\\Flagged", "$Work", "Junk"}, 1600000000);
  seed_message(*server, lease.user(), folder, second, {}, 946684800);
  // Five more messages with default flags and date, for seven in all.
  for (int i = 0; i < 5; ++i) seed_message(*server, lease.user(), folder, "Subject: " + std::to_string(i) + "\n\nx\n");

  EXPECT_TRUE(contains(list_folders(*server, lease.user()), folder));
  auto messages = list_messages(*server, lease.user(), folder);
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[0].body, first);
  EXPECT_EQ(messages[0].internal_date, 1600000000);
  std::vector<std::string> flags = messages[0].flags;
  std::sort(flags.begin(), flags.end());
  EXPECT_EQ(flags, (std::vector<std::string>{"$Work", "Junk", "\\Flagged", "\\Seen"}));
  EXPECT_EQ(messages[1].body, std::string(second_fetched, sizeof second_fetched - 1));
  EXPECT_EQ(messages[1].internal_date, 946684800);
  EXPECT_TRUE(messages[1].flags.empty());
  for (size_t i = 0; i < messages.size(); ++i) {
    // UIDs follow seeding order, 1 to 7.
    EXPECT_EQ(messages[i].uid, std::to_string(i + 1));
    if (i >= 2) {
      EXPECT_EQ(messages[i].body, "Subject: " + std::to_string(i - 2) + "\r\n\r\nx\r\n");
    }
  }

  // replace_flags sets the flags of UID 2 to exactly this list, replacing its old ones.
  replace_flags(*server, lease.user(), folder, "2", {"\\Answered", "Later"});
  EXPECT_EQ(list_messages(*server, lease.user(), folder)[1].flags,
            (std::vector<std::string>{"\\Answered", "Later"}));

  // An unknown system flag and a missing folder both make the helpers throw.
  EXPECT_THROW(seed_message(*server, lease.user(), folder, "x\n", {"\\Bogus"}), std::runtime_error);
  EXPECT_THROW(list_messages(*server, lease.user(), "Missing"), std::runtime_error);

}

// Two leases held at once get different accounts. Once a lease ends, its account has only INBOX
// left, no subscriptions and no messages.
TEST(DovecotFixture, ALeaseEmptiesTheAccount) {
  auto server = slash_server();
  ASSERT_TRUE(server);
  std::string user;
  {
    UserLease first = lease_spare_user(*server);
    UserLease second = lease_spare_user(*server);
    EXPECT_NE(first.user(), second.user());
    user = first.user();
    // The true argument also subscribes the folder, as the subscribed listing in the folders test
    // shows.
    create_folder(*server, user, "Old", true);
    seed_message(*server, user, "INBOX", "Subject: old\n\nx\n");
  }
  // Leasing by name gets back the same account, now emptied.
  UserLease again = lease_user(*server, user);
  EXPECT_EQ(list_folders(*server, user), std::vector<std::string>{"INBOX"});
  EXPECT_TRUE(list_folders(*server, user, true).empty());
  EXPECT_TRUE(list_messages(*server, user, "INBOX").empty());
}

// On the slash layout, creating "Archive/2024" makes "Archive" listed too, but only the subscribed
// child is in the subscribed list. On the dot layout, folders live under "INBOX.", and seeding
// into "INBOX.Sent.2024" works without creating that folder first.
TEST(DovecotFixture, FoldersSubscriptionsAndTheDotLayout) {
  auto slash = slash_server();
  auto dot = dot_server();
  ASSERT_TRUE(slash && dot);

  UserLease a = lease_spare_user(*slash);
  create_folder(*slash, a.user(), "Archive/2024", true);
  create_folder(*slash, a.user(), "Drafts");
  auto all = list_folders(*slash, a.user());
  EXPECT_TRUE(contains(all, "Archive") && contains(all, "Archive/2024") && contains(all, "Drafts"));
  EXPECT_EQ(list_folders(*slash, a.user(), true), std::vector<std::string>{"Archive/2024"});
  delete_folder(*slash, a.user(), "Drafts");
  EXPECT_FALSE(contains(list_folders(*slash, a.user()), "Drafts"));

  UserLease b = lease_spare_user(*dot);
  create_folder(*dot, b.user(), "INBOX.Sent");
  seed_message(*dot, b.user(), "INBOX.Sent.2024", "Subject: s\n\nx\n", {"\\Seen"});
  auto dot_folders = list_folders(*dot, b.user());
  EXPECT_TRUE(contains(dot_folders, "INBOX.Sent")) << ::testing::PrintToString(dot_folders);
  EXPECT_TRUE(contains(dot_folders, "INBOX.Sent.2024")) << ::testing::PrintToString(dot_folders);
  EXPECT_EQ(list_messages(*dot, b.user(), "INBOX.Sent.2024").size(), 1u);
  // Outside the "INBOX." prefix there is no namespace to hold a folder.
  EXPECT_THROW(create_folder(*dot, b.user(), "Sent"), std::runtime_error);
}

TEST(DovecotFixture, TlsCertificateVerifiesOnlyWithTheTestCa) {
  auto server = slash_server();
  ASSERT_TRUE(server);
  // An empty directory as CApath, together with -no-CAfile and -no-CAstore, leaves no trusted CA
  // at all.
  std::string empty_dir = make_temp_dir("twca");
  const std::vector<std::string> test_ca{"-CAfile", server->ca_file};
  const std::vector<std::string> no_ca{"-no-CAfile", "-no-CAstore", "-CApath", empty_dir};
  struct Case {
    std::string name;
    std::vector<std::string> trust;
    std::vector<std::string> check;
    bool verified;
  };
  const Case cases[] = {
      {"test CA, host name", test_ca, {"-verify_hostname", "localhost"}, true},
      {"test CA, address", test_ca, {"-verify_ip", "127.0.0.1"}, true},
      {"test CA, other host name", test_ca, {"-verify_hostname", "imap.example.org"}, false},
      {"no trusted CA", no_ca, {"-verify_hostname", "localhost"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -verify_return_error makes a verification failure end with a nonzero status, and -brief
    // prints the "Verification: OK" line checked below.
    std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect",
                                  "127.0.0.1:" + std::to_string(server->tls_port), "-servername", "localhost",
                                  "-verify_return_error", "-brief"};
    argv.insert(argv.end(), c.trust.begin(), c.trust.end());
    argv.insert(argv.end(), c.check.begin(), c.check.end());
    ProcessOptions opts;
    opts.timeout_seconds = 30;
    ProcessResult r = run_process(argv, opts);
    std::string all = r.out + r.err;
    if (c.verified) {
      EXPECT_EQ(r.status, 0) << all;
      EXPECT_NE(all.find("Verification: OK"), std::string::npos) << all;
    } else {
      EXPECT_NE(r.status, 0) << all;
      EXPECT_NE(all.find("certificate verify failed"), std::string::npos) << all;
    }
  }
  // rmdir succeeds only because the directory is still empty.
  rmdir(empty_dir.c_str());
}

}  // namespace
}  // namespace tidewell::testing
