#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/regex.hpp"

namespace util {

// The parts of a rule "s<d>old<d>new<d>flags", <d> one of / , | ! # @.
struct SubstitutionRule {
  std::string pattern;      // old: a regular expression, never empty
  std::string replacement;  // new, as written ($1..$9 name groups)
  bool global = false;      // g
  bool caseless = false;    // i
  bool multiline = false;   // m
  bool dotall = false;      // s
};

// Splits a rule into its parts; nullopt when it does not have the rule's
// form. Old is the shortest text that lets the rest match, then new the
// shortest; the flag letters x and e are accepted and ignored.
std::optional<SubstitutionRule> parse_substitution_rule(std::string_view rule);

// The replacement with each "$" followed by a digit 1-9 turned into a
// backslash group reference, ready for ReplacementTemplate.
std::string dollar_refs_to_template(std::string_view replacement);

// A rule compiled once, to apply to many texts.
class Substitution {
 public:
  // nullopt when the rule does not parse, its pattern does not compile or
  // its replacement is not a valid template for that pattern.
  static std::optional<Substitution> compile(std::string_view rule);
  // `text` with the rule applied; unchanged when a match fails.
  std::string apply(std::string_view text) const;

 private:
  Substitution(Regex re, ReplacementTemplate tpl, bool global)
      : re_(std::move(re)), tpl_(std::move(tpl)), global_(global) {}
  Regex re_;
  ReplacementTemplate tpl_;
  bool global_;
};

// `text` rewritten by one rule; `text` unchanged when the rule does not
// parse or fails in any way. Logs nothing.
std::string apply_regex(std::string_view rule, std::string_view text);

}  // namespace util
