// Parser of backplane description files (format in backplane_file.cpp).
#pragma once
#include <string>
#include <vector>

#include "tarnsdk/tarnsdk_sim.h"

namespace tarnsim {

struct SlotEntry {
  int slot = 0;
  std::string kind;
  EmulatorParams params;
  int line = 0;
};

// Parses the whole text; false with "line N: reason" in error on the first bad line.
bool ParseBackplaneText(const std::string &text, std::vector<SlotEntry> *entries,
                        std::string *error);

}  // namespace tarnsim
