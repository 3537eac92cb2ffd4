// The wildcard filter of browsed names. Patterns: '*' any run of characters, '?' one
// character, '#' one decimal digit, "[...]" one character of a set ("[!...]" one outside it,
// "a-z" ranges), anything else itself. Characters are single bytes.
#pragma once
#include <string_view>

#include "win32/types.h"

// True when text matches pattern. Without caseSensitive, letters of both are folded to upper
// case first ('#' tests the unfolded character). Set quirks kept for compatibility: a '-' that
// comes first in a set ranges from character 0; a '-' before ']' or the pattern's end makes the
// set fail; a pattern that ends inside a set accepts the set's character and ends there.
// Runs in O(len(text) x len(pattern)): each '*' is retried from one saved point only.
BOOL MatchWildcard(std::string_view text, std::string_view pattern, BOOL caseSensitive);
