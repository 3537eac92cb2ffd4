/*
 * Parses a column description string into titles, alignments and widths. ParseHeadings cuts the
 * text at semicolons and each piece at its first two commas; Number reads the numeric fields and
 * falls back to 0 instead of failing.
 */
#include "headings.h"

#include <cstdlib>

namespace {

int Number(const std::string &s) {
  // A decimal number in the C locale; text that is not one reads 0.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long long n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    // Capping inside the loop keeps n from overflowing, however many digits follow.
    if (n > 1000000) n = 1000000;
  }
  return static_cast<int>(neg ? -n : n);
}

}  // namespace

std::vector<ColumnHeading> ParseHeadings(const std::string &text) {
  std::vector<ColumnHeading> out;
  size_t pos = 0;
  // With "Tag,320;" pos ends equal to the size; the empty last piece has no comma and ends the
  // loop.
  while (pos <= text.size()) {
    const size_t semi = text.find(';', pos);
    const std::string d =
        text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    const size_t c1 = d.find(',');
    if (c1 == std::string::npos) break;
    ColumnHeading h;
    h.title = d.substr(0, c1);
    const size_t c2 = d.find(',', c1 + 1);
    int width = 0;
    if (c2 == std::string::npos) {
      width = Number(d.substr(c1 + 1));
    } else {
      // "Value,2,80" gives a right-aligned column 80 wide.
      const int a = Number(d.substr(c1 + 1, c2 - c1 - 1));
      h.align = a == 1   ? ColumnHeading::kCentre
                : a == 2 ? ColumnHeading::kRight
                         : ColumnHeading::kLeft;
      width = Number(d.substr(c2 + 1));
    }
    h.width = width <= 0 ? 1 : width;
    out.push_back(std::move(h));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return out;
}
