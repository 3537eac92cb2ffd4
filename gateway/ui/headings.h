// The column descriptions of a check-list control: "title,width" or "title,alignment,width"
// separated by ";" (alignment 1 centred, 2 right, anything else left; a width of 0 or less
// counts as 1). A description without a comma ends the list.
#pragma once
#include <string>
#include <vector>

struct ColumnHeading {
  enum Align { kLeft, kCentre, kRight };
  std::string title;
  Align align = kLeft;
  int width = 1;
};

// The descriptions in the order written (the control inserts each in front of the ones
// before it, so they show in the reverse order).
std::vector<ColumnHeading> ParseHeadings(const std::string &text);
