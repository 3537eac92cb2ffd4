// Backplane description files.
//
// A text file, one slot per line:
//
//   # comment (also after blanks); blank lines are ignored
//   slot <n> <kind> [key=value ...]
//
// n is the slot number 0..9, each slot at most once. kind names the emulator: the built-in
// "parallel-dio" and "serial-bus" (see tarnsdk_sim.h) or a kind that a card emulator registered
// with RegisterEmulatorKind. Values run to the next blank, or are written in double quotes
// (key="5050 DIO"; no escapes inside). Keys are unique per line. Lines are at most 4096
// characters; a file at most 1 MiB.
//
// Example:
//   slot 1 parallel-dio name="5050 DIO" di=16 do=16
//   slot 3 serial-bus name="5090 SERIAL" device=/tmp/card3.pty
#include "backplane_file.h"

#include <cctype>

namespace tarnsim {

namespace {

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxFile = 1u << 20;

bool Fail(std::string *error, int line, const std::string &why) {
  if (error) *error = "line " + std::to_string(line) + ": " + why;
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits a line into words; a word may hold key="quoted value".
bool Words(const std::string &s, std::vector<std::string> *out, std::string *why) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size() || s[i] == '#') break;
    std::string w;
    bool quoted = false;
    while (i < s.size() && (quoted || !IsBlank(s[i]))) {
      if (s[i] == '"') {
        quoted = !quoted;
      } else {
        w.push_back(s[i]);
      }
      ++i;
    }
    if (quoted) {
      *why = "unterminated quote";
      return false;
    }
    out->push_back(w);
  }
  return true;
}

bool ValidKey(const std::string &k) {
  if (k.empty() || k.size() > 64) return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

bool ParseBackplaneText(const std::string &text, std::vector<SlotEntry> *entries,
                        std::string *error) {
  entries->clear();
  if (text.size() > kMaxFile) return Fail(error, 0, "file too large");
  bool used[kSlotCount] = {};
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) return Fail(error, lineNo, "line too long");
    for (char c : line)
      if (c == '\0' || c == '\r') return Fail(error, lineNo, "control character");
    std::vector<std::string> w;
    std::string why;
    if (!Words(line, &w, &why)) return Fail(error, lineNo, why);
    if (w.empty()) continue;
    if (w[0] != "slot") return Fail(error, lineNo, "expected 'slot'");
    if (w.size() < 3) return Fail(error, lineNo, "expected 'slot <n> <kind>'");
    const std::string &n = w[1];
    if (n.size() != 1 || n[0] < '0' || n[0] > '9')
      return Fail(error, lineNo, "slot number must be 0.." + std::to_string(kSlotCount - 1));
    SlotEntry e;
    e.slot = n[0] - '0';
    e.line = lineNo;
    if (used[e.slot]) return Fail(error, lineNo, "slot " + n + " given twice");
    used[e.slot] = true;
    e.kind = w[2];
    if (!ValidKey(e.kind)) return Fail(error, lineNo, "bad kind");
    for (size_t i = 3; i < w.size(); ++i) {
      size_t eq = w[i].find('=');
      if (eq == std::string::npos) return Fail(error, lineNo, "expected key=value: " + w[i]);
      std::string key = w[i].substr(0, eq);
      if (!ValidKey(key)) return Fail(error, lineNo, "bad key");
      if (e.params.count(key)) return Fail(error, lineNo, "key " + key + " given twice");
      e.params[key] = w[i].substr(eq + 1);
    }
    entries->push_back(std::move(e));
  }
  return true;
}

}  // namespace tarnsim
