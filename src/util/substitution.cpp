/*
 * Turns a sed-like rule into a compiled regular expression and replacement template, then applies
 * it to text. parse_substitution_rule splits the rule and reads its flags. dollar_refs_to_template
 * rewrites $N references for ReplacementTemplate. Substitution::compile chains these three steps
 * and gives nullopt if any of them fails. apply_regex is the one-shot form: it compiles the rule
 * on each call and returns the text unchanged on any failure.
 */
#include "util/substitution.hpp"

namespace util {

std::optional<SubstitutionRule> parse_substitution_rule(std::string_view rule) {
  // The rule's own form is a pattern too: lazy parts with back-references
  // give "shortest old, then shortest new" for free.
  static const std::optional<Regex> syntax = Regex::compile(R"(^s([/,|!#@])(.+?)\1(.*?)\1([gimsxe]*)$)");
  // The static is built once; if it ever failed to compile, every rule would be rejected.
  if (!syntax) return std::nullopt;
  SearchResult r = syntax->match(rule);
  if (!r) return std::nullopt;
  SubstitutionRule out;
  out.pattern = std::string(r.match.group(2));
  out.replacement = std::string(r.match.group(3));
  for (char f : r.match.group(4)) {
    switch (f) {
      case 'g': out.global = true; break;
      case 'i': out.caseless = true; break;
      case 'm': out.multiline = true; break;
      case 's': out.dotall = true; break;
      // x and e pass the syntax check but set nothing.
      default: break;  // x, e
    }
  }
  return out;
}

std::string dollar_refs_to_template(std::string_view replacement) {
  std::string out;
  out.reserve(replacement.size());
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    // Only the "$" is swapped for a backslash, and the digit is copied on the next pass. For
    // example, "$2-$x" becomes "\2-$x", and "$0" stays as written.
    if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '1' &&
        replacement[i + 1] <= '9') {
      out += '\\';
      continue;
    }
    out += replacement[i];
  }
  return out;
}

std::optional<Substitution> Substitution::compile(std::string_view rule) {
  std::optional<SubstitutionRule> parsed = parse_substitution_rule(rule);
  if (!parsed) return std::nullopt;
  unsigned flags = 0;
  if (parsed->caseless) flags |= Regex::Caseless;
  if (parsed->multiline) flags |= Regex::Multiline;
  if (parsed->dotall) flags |= Regex::DotAll;
  std::optional<Regex> re = Regex::compile(parsed->pattern, flags);
  if (!re) return std::nullopt;
  std::optional<ReplacementTemplate> tpl =
      ReplacementTemplate::parse(dollar_refs_to_template(parsed->replacement), *re);
  if (!tpl) return std::nullopt;
  return Substitution(std::move(*re), std::move(*tpl), parsed->global);
}

std::string Substitution::apply(std::string_view text) const {
  // When replace reports failure, the input is returned whole rather than partly rewritten.
  SubstituteResult r = re_.replace(text, tpl_, global_ ? 0 : 1);
  return r.ok ? std::move(r.text) : std::string(text);
}

// Compiles on every call; to apply one rule to many texts, keep a Substitution instead.
std::string apply_regex(std::string_view rule, std::string_view text) {
  std::optional<Substitution> sub = Substitution::compile(rule);
  if (!sub) return std::string(text);
  return sub->apply(text);
}

}  // namespace util
