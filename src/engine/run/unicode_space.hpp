#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell {

// True for the characters the Unicode database treats as white space: the
// space separators and the bidirectional classes B, S and WS (so TAB, LF,
// VT, FF, CR and the information separators 0x1C-0x1F too).
bool is_unicode_space(char32_t c);

// UTF-8 text without white space at either end; invalid bytes are kept.
std::string strip_unicode_space(std::string_view s);

// The words of UTF-8 text split at runs of white space; no empty words.
std::vector<std::string> split_unicode_space(std::string_view s);
// The same words handed to `fn` one by one, as views into `s`: a flag list
// may hold millions of them.
void for_each_unicode_word(std::string_view s, const std::function<void(std::string_view)>& fn);

}  // namespace tidewell
