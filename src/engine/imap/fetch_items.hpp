#pragma once
// The items of a FETCH answer taken by the name they were asked under. A
// server may add items nobody asked for (another section of the header, a
// flag update) and those never stand in for one asked; an item asked for
// that comes twice with different values leaves its message unreadable,
// since which value the server meant is anybody's guess. FLAGS aside: a
// server tells it again whenever it changes, and its latest word holds.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/imap/parse.hpp"

namespace tidewell {

// Why a message is not read when its answer gives an item asked for twice.
inline constexpr const char* ITEM_TWICE =
    "the answer gives an item asked for twice, with different values (a malformed answer)";

// The item of a fetch of the whole message, \Seen left alone.
inline constexpr const char* BODY_ITEM = "BODY.PEEK[]";

// The header item of a fetch that asks for the fields `names`, \Seen left
// alone: BODY.PEEK[HEADER.FIELDS (names)], the names as given.
std::string header_fields_item(const std::vector<std::string>& names);

// True when `name`, an item name of a FETCH answer (upper-cased, as
// parse_fetch gives it), answers the item asked as `asked`: the same name
// and section, BODY.PEEK[...] answered as BODY[...]; the field names of a
// HEADER.FIELDS section are compared as a set, in any letter case, quoted
// or not.
bool answers_item(std::string_view name, std::string_view asked);

// True when two values of an answer are one: strings by their bytes (quoted
// or literal alike), words by their spelling, lists member by member.
bool same_value(const Value& a, const Value& b);

// What the responses about one message give for the items asked for: a
// server may split one message's answer over several FETCH responses.
class AskedItems {
 public:
  explicit AskedItems(std::vector<std::string> asked);
  // True when the response holds an item asked for.
  bool holds(const FetchMessage& msg) const;
  // Takes the items asked for out of one response about the message.
  void take(FetchMessage& msg);
  // The value of the item asked as `asked`; null when none came.
  Value* value(std::string_view asked);
  // An item asked for came twice with different values: none is to be trusted.
  bool twice() const { return twice_; }

 private:
  std::vector<std::string> asked_;
  std::vector<std::optional<Value>> values_;
  bool twice_ = false;
};

}  // namespace tidewell
