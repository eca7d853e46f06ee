// test-label: imap
// The in-memory store of the unit tests answers the folder copy's reads as
// a real server does through ImapConnection: the same messages seeded in
// both give the same facts, header fields, blocks, bodies and searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "engine/imap/parse.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_session.hpp"
#include "support/memory_store.hpp"
#include "util/text.hpp"

namespace tidewell {
namespace {

using testing::MemoryStore;

// Splits on ASCII whitespace, drops \Recent because it belongs to the session that sees the
// message, and sorts so two lists compare regardless of order.
std::vector<std::string> flag_set(const std::string& flags) {
  std::vector<std::string> out;
  for (std::string_view w : util::split_ascii_space(flags))
    if (w != "\\Recent") out.emplace_back(w);  // the session's own
  std::sort(out.begin(), out.end());
  return out;
}

// Seeds the same three messages in a MemoryStore and for a leased server user. It then compares
// searches, pipelined facts and single fetches, message by message.
TEST(MailStoreDovecot, TheMemoryStoreReadsAsTheServerDoes) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  testing::UserLease lease = testing::lease_spare_user(*server);
  struct Seeded {
    std::string raw;
    std::vector<std::string> flags;
    std::string idate;
  };
  // The messages cover a folded and repeated Received field, a Message-ID in odd case with
  // padding, a keyword flag, and a UTF-8 body with no identity fields.
  const std::vector<Seeded> seeded = {
      {"Message-Id: <one@example.org>\r\nReceived: from a\r\n\tby b\r\nReceived: from c\r\nSubject: first\r\n\r\n"
       "hello\r\n",
       {"\\Seen"}, "01-May-2020 12:00:00 +0000"},
      {"Subject: second\r\nmessage-ID:   <two@example.org>  \r\nX-Other: y\r\n\r\nworld\r\n", {"\\Flagged", "$Work"},
       "02-Jun-2021 13:30:00 +0000"},
      {"Subject: no identity\r\n\r\n\xc3\xa9t\xc3\xa9\r\n", {}, "03-Jul-2022 01:02:03 +0000"},
  };
  MemoryStore memory("Host1");
  for (const Seeded& s : seeded) {
    std::string flags;
    // The memory store takes flags as one space-joined string, while the server helper takes a
    // list and a parsed time.
    for (const auto& f : s.flags) flags += (flags.empty() ? "" : " ") + f;
    memory.put("INBOX", s.raw, flags, s.idate);
    testing::seed_message(*server, lease.user(), "INBOX", s.raw, s.flags, *parse_internal_date(s.idate));
  }
  const std::vector<testing::StoredMessage> stored = testing::list_messages(*server, lease.user(), "INBOX");
  ASSERT_EQ(stored.size(), seeded.size());
  auto conn = testing::logged_in_conn(*server, lease, "Host1");
  ASSERT_TRUE(conn->select_folder("INBOX"));
  ASSERT_TRUE(memory.select_folder("INBOX"));

  // The same search finds the same messages, by position.
  for (const char* criteria : {"ALL", "SEEN", "UNSEEN", "FLAGGED"}) {
    SCOPED_TRACE(criteria);
    std::optional<std::vector<std::string>> real = conn->search_messages_checked(criteria);
    std::optional<std::vector<std::string>> fake = memory.search_messages_checked(criteria);
    ASSERT_TRUE(real && fake);
    std::vector<std::string> real_pos, fake_pos;
    // The server answers with its own UIDs and the memory store with 1-based positions (i + 1), so
    // both are mapped back to the seeding index first. For example, a SEEN hit on the first
    // message becomes "0" on each side.
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (std::count(real->begin(), real->end(), stored[i].uid)) real_pos.push_back(std::to_string(i));
      if (std::count(fake->begin(), fake->end(), std::to_string(i + 1))) fake_pos.push_back(std::to_string(i));
    }
    EXPECT_EQ(real_pos, fake_pos);
  }

  const std::vector<std::string> names{"MESSAGE-ID", "RECEIVED"};
  // Both sides ask for the same facts over MESSAGE-ID and RECEIVED. facts_send issues the fetch
  // and facts_collect gathers what it answered.
  const FactItems want{&names, true, true};
  std::vector<std::string> real_uids, fake_uids;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    real_uids.push_back(stored[i].uid);
    fake_uids.push_back(std::to_string(i + 1));
  }
  std::optional<FactsByUid> real = conn->facts_collect(conn->facts_send(real_uids, want));
  std::optional<FactsByUid> fake = memory.facts_collect(memory.facts_send(fake_uids, want));
  ASSERT_TRUE(real && fake);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    // at() throws if a UID is absent from the answer, so a missing message fails the test instead
    // of reading an empty entry.
    const MessageFacts& r = real->at(real_uids[i]);
    const MessageFacts& f = fake->at(fake_uids[i]);
    EXPECT_EQ(r.size, f.size);
    EXPECT_EQ(r.header, f.header);  // the raw fields, byte for byte
    ASSERT_TRUE(r.flags && f.flags && r.idate && f.idate);
    EXPECT_EQ(flag_set(*r.flags), flag_set(*f.flags));
    // Dates are compared after parsing, so a difference only in how the date string is written
    // does not fail the test.
    EXPECT_EQ(parse_internal_date(*r.idate), parse_internal_date(*f.idate));
    EXPECT_EQ(conn->fetch_header_block(real_uids[i]), memory.fetch_header_block(fake_uids[i]));
    EXPECT_EQ(conn->fetch_headers(real_uids[i], {"Subject", "Received"}),
              memory.fetch_headers(fake_uids[i], {"Subject", "Received"}));
    EXPECT_EQ(conn->fetch_message(real_uids[i]), memory.fetch_message(fake_uids[i]));
  }
}

}  // namespace
}  // namespace tidewell
