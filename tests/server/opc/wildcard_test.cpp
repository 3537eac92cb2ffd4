// The browse filter: the pattern table and a pattern that would take exponential time with a
// naive backtracking matcher.
#include <gtest/gtest.h>

#include <string>

#include "opc/browse/wildcard.h"

namespace {

struct Case {
  const char *text, *pattern;
  BOOL caseSensitive, expected;
};

const Case kCases[] = {
    // literals, '?', '#', '*'
    {"tag1", "T*", FALSE, TRUE},
    {"tag1", "T*", TRUE, FALSE},
    {"tag1", "tag1", TRUE, TRUE},
    {"tag1", "tag", FALSE, FALSE},
    {"tag", "tag1", FALSE, FALSE},
    {"", "", FALSE, TRUE},
    {"", "*", FALSE, TRUE},
    {"", "?", FALSE, FALSE},
    {"a", "", FALSE, FALSE},
    {"ab", "a?", FALSE, TRUE},
    {"a", "a?", FALSE, FALSE},
    {"a7", "a#", FALSE, TRUE},
    {"ax", "a#", FALSE, FALSE},
    {"abc", "*c", FALSE, TRUE},
    {"abc", "a*", FALSE, TRUE},
    {"abc", "*b*", FALSE, TRUE},
    {"abc", "*d*", FALSE, FALSE},
    {"abcabd", "*ab?", FALSE, TRUE},
    {"aXbXc", "a*b*c", FALSE, TRUE},
    {"aXbXd", "a*b*c", FALSE, FALSE},
    {"abc", "**c", FALSE, TRUE},
    // sets and ranges
    {"b7", "[a-c]#", FALSE, TRUE},
    {"B7", "[a-c]#", FALSE, TRUE},
    {"d7", "[a-c]#", FALSE, FALSE},
    {"bx", "[a-c]#", FALSE, FALSE},
    {"B7", "[a-c]#", TRUE, FALSE},
    {"x", "[xyz]", FALSE, TRUE},
    {"w", "[xyz]", FALSE, FALSE},
    {"Dev1", "[!0-9]*", FALSE, TRUE},
    {"1Dev", "[!0-9]*", FALSE, FALSE},
    {"", "[!0-9]*", FALSE, FALSE},
    {"a", "[!]", FALSE, TRUE},
    {"a", "[]", FALSE, FALSE},
    {"m", "[a-cx-z]", FALSE, FALSE},
    {"y", "[a-cx-z]", FALSE, TRUE},
    // a '-' first ranges from character 0; a '-' before ']' or the end fails the set
    {"!", "[-a]", FALSE, TRUE},
    {"b", "[-a]", FALSE, FALSE},
    {"b", "[a-]", FALSE, FALSE},
    {"a", "[a-]", FALSE, TRUE},  // 'a' is a member before the '-' is read
    {"b", "[a-", FALSE, FALSE},
    // a pattern that ends inside a set accepts the character and ends there
    {"q", "[abc", FALSE, TRUE},
    {"qz", "[abc", FALSE, FALSE},
    {"a", "[a", FALSE, TRUE},
    // ranges compare signed bytes: 0xE9 is below 'a'
    {"\xE9", "[a-z]", TRUE, FALSE},
    {"\xE9", "[\x80-a]", TRUE, TRUE},
};

TEST(MatchWildcardTest, PatternTable) {
  for (const Case &c : kCases)
    EXPECT_EQ(MatchWildcard(c.text, c.pattern, c.caseSensitive), c.expected)
        << "text \"" << c.text << "\" pattern \"" << c.pattern << "\" case " << c.caseSensitive;
}

TEST(MatchWildcardTest, ManyStarsAgainstALongTextFinish) {
  // A matcher that retries every '*' at every position would take about C(400, 30) steps.
  std::string text(400, 'a');
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  EXPECT_TRUE(MatchWildcard(text, pattern + "*", FALSE));
  EXPECT_FALSE(MatchWildcard(text, pattern + "b", FALSE));
  EXPECT_FALSE(MatchWildcard(text, pattern + "*[!a]", FALSE));
}

}  // namespace
