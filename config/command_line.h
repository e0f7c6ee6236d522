// Splitting of command lines and similar texts into tokens.
//
// SplitArguments(text, separators, quotes, keepEmpty):
//  - a character of `separators` ends a token;
//  - with `quotes` on, a backslash makes the next character literal (the backslash is dropped,
//    a backslash at the very end is dropped) and a double quote toggles a quoted run in which
//    separators are ordinary characters; the quotes are dropped and a closing quote always ends
//    the token; the end of the text ends an unclosed run;
//  - with `quotes` off, backslashes and double quotes are ordinary characters;
//  - empty tokens are kept only with `keepEmpty` on.
// Pure function; thread-safe. SettingsTree::ImportCommandLine (settings_tree.h) uses it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace config {

std::vector<std::string> SplitArguments(std::string_view text, std::string_view separators,
                                        bool quotes, bool keepEmpty);

}  // namespace config
