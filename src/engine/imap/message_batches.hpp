#pragma once
// Commands about many messages of the selected folder at once: UID sets and
// batched UID FETCH of message facts and bodies.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/imap/mail_store.hpp"

namespace tidewell {

class ImapConnection;
struct FetchMessage;
struct Reply;
struct Value;

// UIDs are 32-bit: a larger one makes an answer malformed.
inline constexpr unsigned long long MAX_UID = 0xffffffffULL;

// Why a message is not read under a UID that the folder's answers give to
// several messages: which of them a command reaches is the server's guess.
inline constexpr const char* DOUBLED_UID = "the folder gives this UID to several messages (a malformed answer)";

// Why a message listed under something that is no UID is not read.
inline constexpr const char* NO_UID = "the folder lists it under no valid UID (a malformed answer)";

// The number of a UID: digits only, from 1 to MAX_UID, leading zeros
// allowed; nullopt for anything else (0 among them).
std::optional<unsigned long long> uid_number(std::string_view uid);

// The one form in which UIDs are matched, kept and sent: the number without
// leading zeros ("002" and "2" name one message); nullopt when `uid` is no
// UID. UIDs from a server are put in this form where they are read.
std::optional<std::string> canonical_uid(std::string_view uid);

// The UID a FETCH response names, in canonical form; nullopt without one.
std::optional<std::string> answered_uid(const FetchMessage& msg);

// The UIDs of one FETCH answer, each with the message (sequence number) it
// was first answered for: a UID answered for two messages names neither.
class AnsweredUids {
 public:
  // False when `uid` was answered for another message, now or before.
  bool same_message(const std::string& uid, std::uint32_t seq);
  // The UIDs answered for several messages.
  const std::set<std::string>& doubled() const { return doubled_; }

 private:
  std::map<std::string, std::uint32_t> seq_of_;
  std::set<std::string> doubled_;
};

// The UIDs a search lists more than once (its answer in canonical form),
// in the order first listed, each with the number of times it is listed:
// as in a FETCH answer, such a UID names none of its messages.
std::vector<std::pair<std::string, std::size_t>> listed_twice(const std::vector<std::string>& uids);

// The flags of a FETCH answer's FLAGS value as the FETCH reader
// (parse_fetch) gives it: that reader has split the list already, the
// members that stay one flag word each (a NIL there is a keyword like any
// other) being the list's text, blank-separated, and the others (white
// space inside, empty, a list, a literal) its items. The text becomes
// `flags` as it is, and each item goes whole into `odd`, a literal as its
// marker ("{3}"); a value that is no list goes into `odd` itself. A list
// any other reader made holds every member as an item: all would be odd.
struct FlagWords {
  std::string flags;  // blank-separated
  std::vector<std::string> odd;
};
FlagWords flag_words(const Value& flags);

// A UID set for a command line: runs of consecutive numbers as ranges.
// Only the UIDs given are covered, so an answer holds no other message.
std::string uid_set(const std::vector<std::string>& uids);

// One UID FETCH for `uids` (what is no UID is left out).
// nullopt when the command failed; otherwise the facts of the UIDs the
// server answered for, by UID.
std::optional<std::map<std::string, MessageFacts>> fetch_facts(ImapConnection& conn,
                                                               const std::vector<std::string>& uids,
                                                               FactItems want);

// The parenthesised FETCH items that ask for `want`.
std::string fact_items(FactItems want);

// The facts of `uids` in the answer to a facts FETCH (which may cover more
// messages than these); nullopt when the command failed.
std::optional<std::map<std::string, MessageFacts>> facts_from_reply(ImapConnection& conn, Reply reply,
                                                                    const std::vector<std::string>& uids,
                                                                    FactItems want);

// The same fetch in two halves, so that the server answers while the
// caller reads another connection: the command goes out now, collect_facts
// reads its answer. No other command of `conn` may come between the two.
FactsFetch send_facts_fetch(ImapConnection& conn, const std::vector<std::string>& uids, FactItems want);
std::optional<std::map<std::string, MessageFacts>> collect_facts(ImapConnection& conn, const FactsFetch& fetch);

// The facts of one message when the server gave every one asked for.
std::optional<MessageFacts> fetch_facts_one(ImapConnection& conn, const std::string& uid, FactItems want);

}  // namespace tidewell
