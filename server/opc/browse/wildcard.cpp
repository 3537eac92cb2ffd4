#include "opc/browse/wildcard.h"

#include <cctype>

namespace {

char Fold(char c, bool caseSensitive) {
  return caseSensitive ? c : char(std::toupper(static_cast<unsigned char>(c)));
}

// Matches the one-character element of the pattern at p[pi] (anything but '*') against t.
// On success *next is the index after the element (the pattern's end for a set that never
// closes).
bool MatchOne(std::string_view p, size_t pi, char t, bool cs, size_t *next) {
  const char c = p[pi];
  if (c == '#') {
    *next = pi + 1;
    return t >= '0' && t <= '9';
  }
  if (c == '?') {
    *next = pi + 1;
    return true;
  }
  if (c != '[') {
    *next = pi + 1;
    return Fold(c, cs) == Fold(t, cs);
  }
  const signed char ft = static_cast<signed char>(Fold(t, cs));
  size_t i = pi + 1;
  bool negated = false;
  if (i < p.size() && p[i] == '!') {
    negated = true;
    ++i;
  }
  signed char prev = 0;
  for (; i < p.size(); ++i) {
    const char s = p[i];
    if (s == ']') {
      *next = i + 1;
      return negated;  // no member matched
    }
    bool hit;
    if (s == '-') {
      if (i + 1 >= p.size() || p[i + 1] == ']') return false;
      const signed char hi = static_cast<signed char>(Fold(p[++i], cs));
      hit = ft >= prev && ft <= hi;
      prev = hi;
    } else {
      prev = static_cast<signed char>(Fold(s, cs));
      hit = ft == prev;
    }
    if (hit) {
      if (negated) return false;
      // Pass over the rest of the set, up to and including its ']'.
      size_t close = p.find(']', i + 1);
      *next = close == std::string_view::npos ? p.size() : close + 1;
      return true;
    }
  }
  *next = p.size();  // the pattern ended inside the set: the set counts as matched
  return true;
}

}  // namespace

BOOL MatchWildcard(std::string_view text, std::string_view pattern, BOOL caseSensitive) {
  const bool cs = caseSensitive != 0;
  size_t ti = 0, pi = 0;
  // The last '*' seen: the pattern index after it and the text index it was last tried from.
  size_t starPi = std::string_view::npos, starTi = 0;
  for (;;) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      starPi = ++pi;
      starTi = ti;
      continue;
    }
    size_t next = 0;
    if (pi == pattern.size() ? ti == text.size()
                             : ti < text.size() && MatchOne(pattern, pi, text[ti], cs, &next)) {
      if (pi == pattern.size()) return TRUE;
      pi = next;
      ++ti;
      continue;
    }
    // No match from here: let the last '*' take one more character, if it can.
    if (starPi == std::string_view::npos || starTi >= text.size()) return FALSE;
    ti = ++starTi;
    pi = starPi;
  }
}
