#pragma once
// What the copy of a folder reads from host 1 before it needs it: the
// bodies of the next messages to copy, and the first batch of facts. Each
// lives for one folder pass only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/imap/mail_store.hpp"

namespace tidewell {

// Bodies of host-1 messages fetched ahead with one fetch, so that a run of
// small messages to copy costs one round trip instead of one each. Keyed by
// loop index and checked against the UID when taken.
struct BodyPrefetch {
  using Plan = std::vector<std::pair<std::size_t, std::string>>;  // loop index, UID
  // A message too big for a batch: its loop index and UID.
  using Big = std::optional<std::pair<std::size_t, std::string>>;

  // Limits of one fetch ahead: messages, bytes, and the biggest message.
  static constexpr std::size_t MAX_MSGS = 64;
  static constexpr int64_t MAX_BYTES = int64_t{8} << 20;
  static constexpr int64_t MAX_ONE = int64_t{1} << 20;

  explicit BodyPrefetch(MailStore& c) : conn(c) {}
  BodyPrefetch(const BodyPrefetch&) = delete;
  BodyPrefetch& operator=(const BodyPrefetch&) = delete;
  // An answer still on its way is read, not left to the next folder.
  ~BodyPrefetch();

  MailStore& conn;
  std::map<std::size_t, std::pair<std::string, std::string>> bodies;  // index -> UID, body
  std::set<std::size_t> asked;                                         // indexes of the last batch
  // The fetch sent ahead for the batch after this one, and its plan.
  std::optional<BodyFetch> ahead;
  Plan ahead_plan;
  // The single fetch of one message too big for a batch, sent right behind
  // a batch so that its answer follows on the wire: one at a time, so that
  // no more than one such body is held ahead.
  std::optional<BodyFetch> big;
  std::size_t big_idx = 0;
  std::string big_uid;

  // Bodies the loop has gone past are of no more use; a big one's answer is
  // read and forgotten.
  void drop_before(std::size_t idx);
  // The body fetched ahead for message `idx`, handed out once. The fetch
  // sent ahead is read when the loop reaches its first message.
  std::optional<std::string> take(std::size_t idx, const std::string& uid);
  // One fetch for the bodies of `plan` (plain-number UIDs only), with
  // `big` right behind it; what the answer lacks is left to the single fetch.
  void fill(const Plan& plan, const Big& big = std::nullopt);
  // Sends the fetch for `plan` (none when it holds one message at most),
  // then `big`'s, now; the answers are read when the loop gets there.
  void send(const Plan& plan, const Big& big = std::nullopt);
  // Sends the single fetch of `next`, unless one is on its way already.
  void send_big(const Big& next);
  // Reads the answer of the fetch sent ahead.
  void land();
};

// The first batch of host-1 facts, sent before host 2's index is read so
// that both servers answer in the same round trip.
struct FactsAhead {
  explicit FactsAhead(MailStore& c) : conn(c) {}
  FactsAhead(const FactsAhead&) = delete;
  FactsAhead& operator=(const FactsAhead&) = delete;
  // An answer still on its way is read, not left to the next command.
  ~FactsAhead() {
    if (sent) conn.facts_collect(*sent);
  }

  MailStore& conn;
  std::optional<FactsFetch> sent;
  // Or the facts themselves, when they came with the SELECT.
  std::optional<FactsByUid> ready;

  // The answer of the fetch sent.
  std::optional<FactsByUid> take() {
    std::optional<FactsByUid> facts = conn.facts_collect(*sent);
    sent.reset();
    return facts;
  }
};

}  // namespace tidewell
