#include "engine/imap/fetch_items.hpp"

#include <set>
#include <utility>

#include "util/text.hpp"

namespace tidewell {

namespace {

// A FETCH item name in three parts: up to and including "[", the section,
// and from "]" on (a partial "<n.m>" among it). Names without a section are
// all head.
struct ItemName {
  std::string_view head, section, tail;
};

ItemName split_name(std::string_view name) {
  const std::size_t open = name.find('[');
  if (open == std::string_view::npos) return {name, {}, {}};
  std::size_t p = open + 1;
  // A quoted field name may hold "]".
  for (bool quoted = false; p < name.size() && (quoted || name[p] != ']'); ++p) {
    if (name[p] == '\\' && quoted) ++p;
    else if (name[p] == '"') quoted = !quoted;
  }
  return {name.substr(0, open + 1), name.substr(open + 1, p - open - 1), name.substr(std::min(p, name.size()))};
}

// The field names of a section that lists them ("HEADER.FIELDS (A B)"),
// upper-cased, after the words before the list; nullopt for a section
// without a list, or one that cannot be read.
std::optional<std::pair<std::string, std::set<std::string>>> field_list(std::string_view section) {
  const std::size_t open = section.find(" (");
  if (open == std::string_view::npos || section.empty() || section.back() != ')') return std::nullopt;
  const std::string_view list = section.substr(open + 2, section.size() - open - 3);
  std::set<std::string> names;
  for (std::size_t p = 0; p < list.size();) {
    if (list[p] == ' ') {
      ++p;
      continue;
    }
    std::string name;
    const std::size_t at = p;
    if (parse_astring(list, p, name) != ParseStatus::ok || p == at) return std::nullopt;
    names.insert(util::ascii_upper(name));
  }
  return std::make_pair(util::ascii_upper(util::trim_ascii(section.substr(0, open))), std::move(names));
}

}  // namespace

std::string header_fields_item(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
  return "BODY.PEEK[HEADER.FIELDS (" + joined + ")]";
}

bool answers_item(std::string_view name, std::string_view asked_as) {
  std::string asked = util::ascii_upper(asked_as);
  // PEEK only asks the server to leave \Seen alone; the answer names the section without it.
  if (asked.rfind("BODY.PEEK[", 0) == 0) asked.erase(4, 5);
  const ItemName got = split_name(name), want = split_name(asked);
  if (got.head != want.head || got.tail != want.tail) return false;
  if (got.section == want.section) return true;
  const auto got_fields = field_list(got.section), want_fields = field_list(want.section);
  return got_fields && want_fields && *got_fields == *want_fields;
}

bool same_value(const Value& a, const Value& b) {
  if (a.is_string() && b.is_string()) return a.text == b.text;
  if (a.kind != b.kind || a.text != b.text || a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same_value(a.items[i], b.items[i])) return false;
  return true;
}

AskedItems::AskedItems(std::vector<std::string> asked) : asked_(std::move(asked)), values_(asked_.size()) {}

bool AskedItems::holds(const FetchMessage& msg) const {
  for (const auto& [name, value] : msg.items)
    for (const std::string& asked : asked_)
      if (answers_item(name, asked)) return true;
  return false;
}

void AskedItems::take(FetchMessage& msg) {
  for (auto& [name, value] : msg.items) {
    for (std::size_t i = 0; i < asked_.size(); ++i) {
      if (!answers_item(name, asked_[i])) continue;
      // FLAGS is state the server tells again whenever it changes (another
      // client reading the mail meanwhile): its latest word holds.
      if (!values_[i] || asked_[i] == "FLAGS") values_[i] = std::move(value);
      else if (!same_value(*values_[i], value)) twice_ = true;
      break;
    }
  }
}

Value* AskedItems::value(std::string_view asked) {
  for (std::size_t i = 0; i < asked_.size(); ++i)
    if (asked_[i] == asked) return values_[i] ? &*values_[i] : nullptr;
  return nullptr;
}

}  // namespace tidewell
