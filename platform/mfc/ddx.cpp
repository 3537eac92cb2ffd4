// Dialog data exchange (see mfc/ddx.h).
#include "mfc/ddx.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace mfc {

namespace {

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string Format(const char *fmt, double a, double b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

}  // namespace

// Only the first failure is kept. The exchange functions below do nothing after it, so message and
// focus belong to the same control.
void CDataExchange::Fail(int control, std::string message) {
  if (m_failed) return;
  m_failed = true;
  m_failedControl = control;
  m_message = std::move(message);
}

void DDX_Text(CDataExchange &dx, int id, std::string &value) {
  if (dx.Failed()) return;
  if (dx.Saving())
    value = dx.Controls().GetText(id);
  else
    dx.Controls().SetText(id, value);
}

// Saving reads the control into value, which stays unchanged when the text is refused.
void DDX_Text(CDataExchange &dx, int id, int &value) {
  if (dx.Failed()) return;
  if (!dx.Saving()) {
    dx.Controls().SetText(id, std::to_string(value));
    return;
  }
  std::string t = Trim(dx.Controls().GetText(id));
  const char *p = t.c_str();
  char *end = nullptr;
  errno = 0;
  long long v = t.empty() ? 0 : std::strtoll(p, &end, 10);
  // The empty test must come first, as end is still null then. "12x" stops at the x and is
  // refused; a number too large for int is caught by the limits, one too large for long long by
  // ERANGE.
  if (t.empty() || *end != '\0' || errno == ERANGE || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    dx.Fail(id, "Please enter an integer.");
    return;
  }
  value = static_cast<int>(v);
}

void DDX_Text(CDataExchange &dx, int id, double &value) {
  if (dx.Failed()) return;
  if (!dx.Saving()) {
    char buf[64];
    // Fifteen significant digits show 0.1 as 0.1 and not 0.10000000000000001. A value such as 1/3
    // does not come back exactly.
    std::snprintf(buf, sizeof buf, "%.*g", 15, value);
    dx.Controls().SetText(id, buf);
    return;
  }
  std::string t = Trim(dx.Controls().GetText(id));
  char *end = nullptr;
  errno = 0;
  double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
  // strtod accepts "inf" and "nan", so isfinite is needed to refuse them.
  if (t.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
    dx.Fail(id, "Please enter a number.");
    return;
  }
  value = v;
}

void DDX_Check(CDataExchange &dx, int id, int &value) {
  if (dx.Failed()) return;
  if (dx.Saving())
    value = dx.Controls().GetInt(id);
  else
    dx.Controls().SetInt(id, value);
}

void DDX_Index(CDataExchange &dx, int id, int &value) { DDX_Check(dx, id, value); }

// Checks only while saving, and belongs after the DDX call that fills value.
void DDV_MinMaxInt(CDataExchange &dx, int id, int value, int min, int max) {
  if (dx.Failed() || !dx.Saving()) return;
  if (value < min || value > max) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Please enter an integer between %d and %d.", min, max);
    dx.Fail(id, buf);
  }
}

void DDV_MinMaxDouble(CDataExchange &dx, int id, double value, double min, double max) {
  if (dx.Failed() || !dx.Saving()) return;
  // Written as a negated range so that a NaN, for which both comparisons are false, fails.
  if (!(value >= min && value <= max))
    dx.Fail(id, Format("Please enter a number between %g and %g.", min, max));
}

void DDV_MaxChars(CDataExchange &dx, int id, const std::string &value, int maxChars) {
  if (dx.Failed() || !dx.Saving()) return;
  // size() counts bytes, so a character stored as two bytes counts twice.
  if (static_cast<long long>(value.size()) > maxChars) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Please enter no more than %d characters.", maxChars);
    dx.Fail(id, buf);
  }
}

// On failure the fields exchanged before the bad one keep their new values; nothing is rolled
// back. Without prompts the failure is silent, but the focus still moves to the control.
bool UpdateData(CDialogModel &model, DialogControls &controls, bool save, PromptService *prompts,
                const std::string &caption) {
  CDataExchange dx(controls, save);
  model.DoDataExchange(dx);
  if (!dx.Failed()) return true;
  if (prompts)
    prompts->Ask(Prompt{dx.Message(), caption, PromptButtons::kOk, PromptIcon::kExclamation});
  controls.Focus(dx.FailedControl());
  return false;
}

}  // namespace mfc
