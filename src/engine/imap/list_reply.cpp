/*
 * Reads the mailbox name and the unselectable flags of a LIST line, and the namespace prefixes of
 * a NAMESPACE line. Each function walks its line from position 0 with parse_value. It gives
 * nullopt or false at the first field of an unexpected kind, never guessing.
 */
#include <cctype>
#include <string_view>

#include "engine/imap/imap_connection.hpp"
#include "engine/imap/parse.hpp"
#include "util/text.hpp"

namespace tidewell {

std::optional<std::string> list_line_mailbox(std::string_view in) {
  std::size_t p = 0;
  Value flags;
  if (parse_value(in, p, flags) != ParseStatus::ok || flags.kind != Value::Kind::list) return std::nullopt;
  if (p >= in.size() || in[p] != ' ') return std::nullopt;
  ++p;
  Value delimiter;
  if (parse_value(in, p, delimiter) != ParseStatus::ok) return std::nullopt;
  // The delimiter is a quoted character or NIL; an atom or a list here means the line has some
  // other shape.
  if (delimiter.kind != Value::Kind::quoted && delimiter.kind != Value::Kind::nil) return std::nullopt;
  if (p >= in.size() || in[p] != ' ') return std::nullopt;
  ++p;
  if (p >= in.size()) return std::nullopt;
  std::string name;
  // Quoted names and literals, including the "~{" form, go through parse_string.
  if (in[p] == '"' || in[p] == '{' || in.substr(p, 2) == "~{") {
    if (parse_string(in, p, name) != ParseStatus::ok) return std::nullopt;
    return name;
  }
  // Servers send plain names as atoms; take every non-blank byte, since
  // names may hold ']' or wildcards that an atom would stop at.
  std::size_t end = p;
  while (end < in.size() && static_cast<unsigned char>(in[end]) > 0x20) ++end;
  // A blank straight after the delimiter's space leaves no name.
  if (end == p) return std::nullopt;
  return std::string(in.substr(p, end - p));
}

bool list_line_unselectable(std::string_view in) {
  std::size_t p = 0;
  Value flags;
  if (parse_value(in, p, flags) != ParseStatus::ok || flags.kind != Value::Kind::list) return false;
  for (const Value& f : flags.items) {
    // Flags compare in lower case, so "\NoSelect" counts too.
    const std::string name = util::ascii_lower(f.text);
    if (name == "\\noselect" || name == "\\nonexistent") return true;
  }
  return false;
}

std::optional<std::string> namespace_personal_prefix(std::string_view in) {
  std::size_t p = 0;
  Value personal;
  if (parse_value(in, p, personal) != ParseStatus::ok || personal.kind != Value::Kind::list) return std::nullopt;
  if (personal.items.empty() || personal.items.front().kind != Value::Kind::list) return std::nullopt;
  const Value& first = personal.items.front();
  // This is the first personal namespace's prefix: for (("INBOX." ".")) it gives "INBOX.".
  if (first.items.empty() || !first.items.front().is_string()) return std::nullopt;
  return first.items.front().text;
}

std::optional<NamespacePrefixes> namespace_prefixes(std::string_view in) {
  std::size_t p = 0;
  NamespacePrefixes out;
  // The three sections are personal, other users' and shared; the last two both go into others.
  for (int section = 0; section < 3; ++section) {
    while (p < in.size() && in[p] == ' ') ++p;
    Value v;
    if (parse_value(in, p, v) != ParseStatus::ok) return std::nullopt;
    // A NIL section has no namespaces of that kind and adds nothing.
    if (v.kind == Value::Kind::nil) continue;
    if (v.kind != Value::Kind::list) return std::nullopt;
    for (const Value& ns : v.items) {
      if (ns.kind != Value::Kind::list || ns.items.empty() || !ns.items.front().is_string()) return std::nullopt;
      (section == 0 ? out.personal : out.others).push_back(ns.items.front().text);
    }
  }
  // A reply with no personal prefix is refused whole, even when the other sections parsed.
  if (out.personal.empty()) return std::nullopt;
  return out;
}

}  // namespace tidewell
