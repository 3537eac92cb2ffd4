// The slot configuration file Q5KConfig.ini of the backplane analog cards.
//
// Sections "Slot_1" to "Slot_7"; keys "Module" (the card's name), "Channel k Type" (analog
// input card: range code 0-4 of channels 0-7; analog output card: 0 voltage, 1 current of
// channels 0-3) and "Channel k IniValue" (analog output card: initial value, six decimals).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "tagdb/iochannel/iochannel.h"
#include "tagdb/iochannel/model_number.h"
#include "vex_q5462W.h"
#include "vex_q5493HW.h"
#include "win32/profile.h"

namespace {

std::string SlotSection(int slot) { return "Slot_" + std::to_string(slot); }

// The buffer holds 200 characters and the terminating null, the same limit that StorableName sets;
// a longer value comes back cut.
std::string ReadKey(const std::string &file, const std::string &section, const std::string &key) {
  char buf[201];
  GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buf, sizeof buf, file.c_str());
  return buf;
}

// A missing or unreadable number counts as 0.
int ReadInt(const std::string &file, const std::string &section, const std::string &key) {
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand
  // first.
  std::string v = ReadKey(file, section, key);
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i < v.size() && v[i] == '+') ++i;
  int n = 0;
  auto r = std::from_chars(v.data() + i, v.data() + v.size(), n);
  // Parsing stops at the first character that does not fit, so "12abc" gives 12. A number too
  // large for int reports an error and gives 0.
  return r.ec == std::errc() ? n : 0;
}

float ReadFloat(const std::string &file, const std::string &section, const std::string &key) {
  std::string v = ReadKey(file, section, key);
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i < v.size() && v[i] == '+') ++i;
  float f = 0;
  auto r = std::from_chars(v.data() + i, v.data() + v.size(), f, std::chars_format::general);
  // std::from_chars also reads "inf" and "nan" as numbers; the isfinite test turns those into 0.
  return r.ec == std::errc() && std::isfinite(f) ? f : 0.0f;
}

// Uses to_chars, so the decimal separator is a point whatever the locale, which is what ReadFloat
// can read back. 2.5 becomes "2.500000". The largest float needs 39 digits before the point, so 64
// characters are enough.
std::string FixedSix(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : "0.000000";
}

// A card name that can stand as an INI value: printable, no line break, no leading blank.
bool StorableName(const char *name) {
  // The name must not be null. The scan stops at 201 characters, enough to tell a name of 200 from
  // one that is too long for ReadKey to return whole.
  size_t n = strnlen(name, 201);
  if (n == 0 || n > 200 || name[0] == ' ') return false;
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F) return false;
  return true;
}

// Output values a card accepts: +/-10 V for voltage, 0-20 mA for current.
float LimitInitial(int type, float v) {
  // A NaN fails both comparisons of a clamp and would pass through unchanged, so it is replaced
  // here. Infinities also become 0 instead of a limit. Otherwise 25 gives 20 for current and 10
  // for voltage.
  if (!std::isfinite(v)) return 0.0f;
  if (type == 1) return v < 0.0f ? 0.0f : v > 20.0f ? 20.0f : v;
  return v < -10.0f ? -10.0f : v > 10.0f ? 10.0f : v;
}

}  // namespace

// The file lies in the program's folder: "a/b/prog" gives "a/b/Q5KConfig.ini", and a path without
// a slash gives "./Q5KConfig.ini". Only '/' counts as a separator.
std::string CIoChannel::SlotConfigPath() const {
  const std::string &p = m_slots.m_programPath;
  auto cut = p.find_last_of('/');
  std::string folder = cut == std::string::npos ? "." : p.substr(0, cut);
  return folder + "/Q5KConfig.ini";
}

// Saves the slot's in-memory tables under the given card name, holding m_lock so that they cannot
// change halfway through under another holder of the lock. Names of other models are refused
// before anything is written. The keys are written one by one, so a false result can leave some of
// them updated.
bool CIoChannel::WriteSlotConfig(const char *name, int slot) {
  CLockGuard guard(m_lock);
  if (!name || slot < 1 || slot > 7 || !StorableName(name)) return false;
  const int model = LeadingModelNumber(name);
  if (model != kAnalogInputModel && model != kAnalogOutputModel) return false;
  const std::string file = SlotConfigPath();
  const std::string section = SlotSection(slot);
  bool ok = WritePrivateProfileStringA(section.c_str(), "Module", name, file.c_str()) != FALSE;
  if (model == kAnalogInputModel) {
    for (int k = 0; k < kAiRangeChannels; ++k) {
      std::string key = "Channel " + std::to_string(k) + " Type";
      // The write stands to the left of "&& ok" so that it runs even after an earlier key has
      // failed; with the operands swapped, the first failure would skip the remaining keys.
      ok = WritePrivateProfileStringA(section.c_str(), key.c_str(),
                                      std::to_string(m_slots.m_aiRange[slot][k]).c_str(),
                                      file.c_str()) != FALSE &&
           ok;
    }
  } else {
    for (int k = 0; k < kAoChannels; ++k) {
      std::string type = "Channel " + std::to_string(k) + " Type";
      std::string ini = "Channel " + std::to_string(k) + " IniValue";
      ok = WritePrivateProfileStringA(section.c_str(), type.c_str(),
                                      std::to_string(m_slots.m_aoType[slot][k]).c_str(),
                                      file.c_str()) != FALSE &&
           ok;
      ok = WritePrivateProfileStringA(section.c_str(), ini.c_str(),
                                      FixedSix(m_slots.m_aoValue[slot][k]).c_str(),
                                      file.c_str()) != FALSE &&
           ok;
    }
  }
  return ok;
}

// Shared body of the two load calls; init decides whether the card is touched as well. Returns 0,
// with the tables unchanged, when the slot is outside 1-7 or the file names another model there. A
// matching model that is neither analog kind returns 1 without loading anything.
int CIoChannel::LoadSlotTables(int model, int slot, bool init) {
  CLockGuard guard(m_lock);
  if (slot < 1 || slot > 7) return 0;
  const std::string file = SlotConfigPath();
  const std::string section = SlotSection(slot);
  const std::string module = ReadKey(file, section, "Module");
  // A name that starts with no digit has model number 0, so without the second test a request for
  // model 0 would match it.
  if (LeadingModelNumber(module.c_str()) != model || model == 0) return 0;
  if (model == kAnalogInputModel) {
    if (init) vex_q5493HW_Init(slot);
    for (int k = 0; k < kAiRangeChannels; ++k) {
      int r = ReadInt(file, section, "Channel " + std::to_string(k) + " Type");
      m_slots.m_aiRange[slot][k] = r >= 0 && r <= 4 ? r : 0;  // ranges 0-4; others read +/-10 V
    }
  } else if (model == kAnalogOutputModel) {
    if (init) vex_q5462W_Initial(slot);
    for (int k = 0; k < kAoChannels; ++k) {
      int t = ReadInt(file, section, "Channel " + std::to_string(k) + " Type");
      t = t == 1 ? 1 : 0;  // 0 voltage, 1 current; anything else is taken as voltage
      m_slots.m_aoType[slot][k] = t;
      // The type is settled first because it chooses the limits: a stored 15 stays 15 for current
      // but becomes 10 for voltage.
      m_slots.m_aoValue[slot][k] =
          LimitInitial(t, ReadFloat(file, section, "Channel " + std::to_string(k) + " IniValue"));
    }
    // The outputs are driven only after the card's initialisation and after all channels have been
    // read and limited, so the card never gets a raw value from the file.
    if (init) {
      for (int k = 0; k < kAoChannels; ++k) {
        if (m_slots.m_aoType[slot][k] == 0)
          vex_q5462W_VoltageOut(slot, k, m_slots.m_aoValue[slot][k]);
        else
          vex_q5462W_CurrentOut(slot, k, m_slots.m_aoValue[slot][k]);
      }
    }
  }
  return 1;
}

int CIoChannel::LoadSlotConfig(int model, int slot) { return LoadSlotTables(model, slot, false); }

int CIoChannel::LoadSlotConfigAndInit(int model, int slot) {
  return LoadSlotTables(model, slot, true);
}

// Clears only the flag in memory; the slot's tables and its section in the file stay. Slot 0 is
// accepted here, unlike in the load and write calls.
void CIoChannel::ClearSlotConfigured(int slot) {
  CLockGuard guard(m_lock);
  if (slot >= 0 && slot < kBackplaneSlots) m_slots.m_configured[slot] = 0;
}
