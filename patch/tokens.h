// SplitTokens: the token splitter of protocol replies, posted forms, page values and the
// launcher's file name. Pure function, safe from any thread, survives any bytes.
//
// Rules: backspace bytes (8) first erase the byte before them. Then, walking the text (up to its
// first zero byte): a backslash makes the next byte literal (also inside quotes) and is dropped;
// a double quote toggles a quoted run and is dropped, and closing one ends the token; outside a
// quoted run any byte of `delimiters` ends the token; the end of the text ends it too (also in an
// open quote). Empty tokens are never added. A text that ends right after a backslash loses its
// last token. Example with ":" — a:b::c -> a b c; "x:y":z -> x:y z; ab\:c -> ab:c.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace patch {

// Appends the tokens of `text` to `out` (what `out` held before stays).
void SplitTokens(std::string_view text, std::string_view delimiters, std::vector<std::string>& out);
// The tokens of `text` as a new list.
std::vector<std::string> SplitTokens(std::string_view text, std::string_view delimiters);

}  // namespace patch
