#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewell {

// One data item of a command's answer. For an untagged response, `line` is
// its text after "* " and the response name ("* SEARCH 1 2" gives "1 2",
// "* 12 FETCH (...)" gives "12 (...)", "* 23 EXISTS" gives "23"). When the
// text ended in a literal marker, `line` runs up to and including the marker
// and `literal` holds the literal's bytes; the rest of the response follows
// as further items with `continues` set (e.g. ")" after a FETCH body).
struct DataItem {
  std::string line;
  std::optional<std::string> literal;
  bool continues = false;

  bool is_pair() const { return literal.has_value(); }
};

// nullopt is the one "none" item of an answer that carried no data of the
// command's kind.
using Item = std::optional<DataItem>;

// Each response of `items` as it was on the wire ("{n}" CRLF and the literal
// bytes in place), continuation items joined to their response. None items
// are skipped.
std::vector<std::string> response_texts(const std::vector<Item>& items);

// ---- Parsers of response parts: pure functions over a byte string and a
// cursor. On ok, `pos` moves past what was read; otherwise it is unchanged.
// need_more: the text ended inside the construct (a literal's bytes, a
// closing quote or parenthesis missing); malformed: it can never be valid.
// An atom ends at the end of the text, so texts given must be complete lines.
enum class ParseStatus { ok, need_more, malformed };

struct Value {
  enum class Kind { atom, quoted, literal, nil, list };
  Kind kind = Kind::nil;
  std::string text;          // atom or NIL as spelled, unescaped quoted content, or literal bytes
  std::vector<Value> items;  // members of a list

  bool is_string() const { return kind == Kind::quoted || kind == Kind::literal; }
};

// A bare word: the bytes up to a blank, a parenthesis or the end of the
// text. Servers send atoms so, and also words that are none (the flags
// a]b or \Seen[, 8-bit bytes, a control byte): the reader takes them all,
// and is_atom judges them where they are used. A line that ends inside a
// word ends in a literal marker glued to it: that literal is the word's
// own, and the word, spelled up to the marker's end (kw{3}), ends after it.
ParseStatus parse_bare_word(std::string_view in, std::size_t& pos, std::string& out);
// The name of a FETCH item; a "[section]" and a "<partial>" right after it
// are part of it, as in BODY[HEADER.FIELDS (FROM)]<0>.
ParseStatus parse_fetch_name(std::string_view in, std::size_t& pos, std::string& out);
// "text" with \" and \\ escapes.
ParseStatus parse_quoted(std::string_view in, std::size_t& pos, std::string& out);
// {n} CRLF and n bytes; also {n+} and ~{n}.
ParseStatus parse_literal(std::string_view in, std::size_t& pos, std::string& out);
// A quoted string or a literal.
ParseStatus parse_string(std::string_view in, std::size_t& pos, std::string& out);
// An atom or a string.
ParseStatus parse_astring(std::string_view in, std::size_t& pos, std::string& out);
// NIL (out = nullopt) or a string.
ParseStatus parse_nstring(std::string_view in, std::size_t& pos, std::optional<std::string>& out);
// Any value: list, string, NIL or atom (any other bare word). Lists nest
// up to 64 levels.
ParseStatus parse_value(std::string_view in, std::size_t& pos, Value& out);
// The value written back as text, to name it where it cannot be used: a
// word as spelled, a string's content, a list's members in parentheses.
std::string value_text(const Value& v);

// One message of a FETCH answer: "12 (UID 5 FLAGS (\Seen) RFC822 {3}\r\nabc)".
// Its FLAGS list, when it is one, is kept compact: the members that are one
// flag word each (stays_one_flag) are its `text`, blank-separated, in their
// order; only the others (lists, literals, words with white space) are
// `items`.
struct FetchMessage {
  std::uint32_t seq = 0;
  std::vector<std::pair<std::string, Value>> items;  // names upper-cased

  // The item with this (upper-case) name, or nullptr.
  const Value* find(std::string_view name) const;
};
ParseStatus parse_fetch(std::string_view in, FetchMessage& out);

// The FETCH messages among the data items of an answer; responses that do
// not parse are left out.
std::vector<FetchMessage> fetch_messages(const std::vector<Item>& items);
// The same, taking the literals out of `items` instead of copying them, so
// a message body is held once.
std::vector<FetchMessage> fetch_messages(std::vector<Item>&& items);

// A response code at the start of a response text: "[APPENDUID 7 42] done"
// gives {"APPENDUID", "7 42"}; the name upper-cased.
std::optional<std::pair<std::string, std::string>> response_code(std::string_view text);

// ---- Wire formats.

// ATOM-CHAR of the IMAP grammar: printable ASCII but the atom-specials
// ( ) { blank % * " \ and ].
bool is_atom_char(unsigned char c);
// One or more ATOM-CHARs: text a server reads as one atom.
bool is_atom(std::string_view s);
// "text" with \ and " escaped.
std::string quote_string(std::string_view s);
std::string base64_encode(std::string_view in);
// nullopt when `in` is not valid base64 (white space is not allowed).
std::optional<std::string> base64_decode(std::string_view in);

// Seconds since the epoch as an internal date-time in local time, e.g.
// 14-Mar-2026 09:05:07 +0100; English month names in every locale. Dates
// go without their quotes everywhere but on the command line.
std::string format_internal_date(std::time_t t);
// An internal date-time (day of one or two digits, or with a leading
// blank) as seconds since the epoch; nullopt when malformed.
std::optional<std::time_t> parse_internal_date(std::string_view text);

}  // namespace tidewell
