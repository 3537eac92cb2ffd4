/*
 * Converts between DATE values, civil dates, FILETIMEs and 0x0409 texts. Whole milliseconds from
 * 1899-12-30 are the common form: DateToMs and MsToDate map them to and from the DATE encoding,
 * whose fraction counts forward even on negative days, so no other function does arithmetic on
 * that fraction. Formatting splits the milliseconds into a day for CivilFromDays and a second of
 * the day; parsing walks a Cursor over the text and takes the reverse path through DaysFromCivil.
 * Nothing here keeps state between calls.
 */
#include <cmath>
#include <cstdio>

#include "variant_internal.h"
#include "win32/time.h"

namespace com::detail {

namespace {
constexpr int64_t kMsPerDay = 86400000;
// Days from 1970-01-01 to 1899-12-30.
constexpr int64_t kUnixToDateDays = 25569;
constexpr int64_t kFileTimeToDateDays = 109205;  // 1601-01-01 to 1899-12-30

// Plain division truncates toward zero, which would put moments before the epoch on the wrong day:
// -1 / 400 is 0, but the floor is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end and shifts no later month. For
  // 1970-01-01 this gives year 1969, era 4, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
  // is 0, and the result is 25569.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468 + kUnixToDateDays;
}

void CivilFromDays(int64_t days, int64_t *y, unsigned *m, unsigned *d) {
  int64_t z = days - kUnixToDateDays + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term keeps day 146096, the final one
  // of an era, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

int64_t DateToMs(double date) {
  // For -1.25, whole is -1 and frac 0.25: 06:00 on 1899-12-29, or -64800000 ms.
  double whole = std::trunc(date);
  double frac = std::fabs(date - whole);
  int64_t ms = int64_t(std::llround(frac * double(kMsPerDay)));
  return int64_t(whole) * kMsPerDay + ms;
}

double MsToDate(int64_t ms) {
  int64_t whole = FloorDiv(ms, kMsPerDay);
  int64_t rest = ms - whole * kMsPerDay;
  double frac = double(rest) / double(kMsPerDay);
  // The fraction is subtracted on negative days to restore the DATE encoding: -64800000 ms floors
  // to day -1 with 0.25 left, giving -1.25.
  return whole >= 0 ? double(whole) + frac : double(whole) - frac;
}

std::string FormatDate(double date) {
  int64_t ms = DateToMs(date);
  // Texts show whole seconds.
  int64_t secs = FloorDiv(ms + 500, 1000);
  int64_t day = FloorDiv(secs, 86400);
  int64_t sod = secs - day * 86400;
  // Rounding can move the day either way. 0.999999 becomes day 1 and gains a date; -1.999999
  // becomes day 0, yet keeps its date because its integer part is not 0.
  bool hasDate = std::trunc(date) != 0.0 || day != 0;
  std::string out;
  char buf[64];
  if (hasDate) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(day, &y, &m, &d);
    std::snprintf(buf, sizeof buf, "%u/%u/%lld", m, d, static_cast<long long>(y));
    out = buf;
  }
  if (sod != 0 || !hasDate) {
    int h = int(sod / 3600), mi = int(sod / 60 % 60), s = int(sod % 60);
    int h12 = h % 12 == 0 ? 12 : h % 12;
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h12, mi, s, h < 12 ? "AM" : "PM");
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

namespace {
struct Cursor {
  std::u16string_view s;
  size_t i = 0;
  void SkipSpaces() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool AtEnd() const { return i >= s.size(); }
  // Reads 1 to maxDigits decimal digits.
  bool Number(int *out, int maxDigits, int *digits = nullptr) {
    int v = 0, n = 0;
    // Digits beyond maxDigits stay unread, so the caller's next step rejects them.
    while (i < s.size() && n < maxDigits && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i, ++n;
    }
    if (digits) *digits = n;
    if (n == 0) return false;
    *out = v;
    return true;
  }
  bool Take(char16_t c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

bool ValidDay(int64_t y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = days[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

int ExpandYear(int y, int digits) {
  // Decides by the digits typed, not the value: "29" is 2029 and "30" is 1930, but "0029" stays
  // year 29.
  if (digits <= 2) return y < 30 ? 2000 + y : 1900 + y;
  return y;
}

// "h:mm[:ss] [AM|PM]" at the cursor; seconds of the day.
bool ParseTime(Cursor &c, int64_t *secs) {
  int h, mi, s = 0;
  if (!c.Number(&h, 2) || !c.Take(':') || !c.Number(&mi, 2)) return false;
  if (c.Take(':') && !c.Number(&s, 2)) return false;
  c.SkipSpaces();
  if (c.i < c.s.size()) {
    char16_t a = c.s[c.i] | 0x20;
    if ((a == 'a' || a == 'p') && c.i + 1 < c.s.size() && (c.s[c.i + 1] | 0x20) == 'm') {
      if (h < 1 || h > 12) return false;
      // 12 AM becomes hour 0 and 12 PM stays 12.
      h = h % 12 + (a == 'p' ? 12 : 0);
      c.i += 2;
    }
  }
  if (h > 23 || mi > 59 || s > 59) return false;
  *secs = int64_t(h) * 3600 + mi * 60 + s;
  return true;
}
}  // namespace

std::optional<double> ParseDate(std::u16string_view text) {
  Cursor c{text};
  c.SkipSpaces();
  size_t start = c.i;
  int64_t day = 0;
  bool haveDate = false;
  int a, b, y, digitsA, digitsY;
  if (c.Number(&a, 4, &digitsA)) {
    if (digitsA <= 2 && c.Take('/')) {  // M/D/Y
      if (!c.Number(&b, 2) || !c.Take('/') || !c.Number(&y, 4, &digitsY)) return std::nullopt;
      int year = ExpandYear(y, digitsY);
      if (!ValidDay(year, a, b)) return std::nullopt;
      day = DaysFromCivil(year, unsigned(a), unsigned(b));
      haveDate = true;
    } else if (digitsA == 4 && c.Take('-')) {  // YYYY-MM-DD
      int m, d;
      if (!c.Number(&m, 2) || !c.Take('-') || !c.Number(&d, 2)) return std::nullopt;
      if (!ValidDay(a, m, d)) return std::nullopt;
      day = DaysFromCivil(a, unsigned(m), unsigned(d));
      haveDate = true;
    } else {
      // Neither date form matched, as with "13:45": rewinds so that ParseTime reads the same
      // digits as the hour.
      c.i = start;
    }
  }
  int64_t secs = 0;
  bool haveTime = false;
  if (haveDate) {
    size_t before = c.i;
    c.SkipSpaces();
    // A time must be set off by a space; anything joined to the date fails the end check below.
    if (!c.AtEnd() && c.i > before) {
      if (!ParseTime(c, &secs)) return std::nullopt;
      haveTime = true;
    }
  } else {
    if (!ParseTime(c, &secs)) return std::nullopt;
    haveTime = true;
  }
  c.SkipSpaces();
  if (!c.AtEnd() || (!haveDate && !haveTime)) return std::nullopt;
  double date = MsToDate(day * 86400000 + secs * 1000);
  if (date < kMinDate || date >= kMaxDateExclusive) return std::nullopt;
  return date;
}

}  // namespace com::detail

BOOL FileTimeToVariantTime(const FILETIME &ft, DATE *date) {
  if (!date) return FALSE;
  uint64_t ticks = FileTimeToU64(ft);
  // Rounds on the remainder, since adding 5000 to ticks first could overflow.
  int64_t ms = int64_t(ticks / 10000 + (ticks % 10000 >= 5000 ? 1 : 0)) -
               com::detail::kFileTimeToDateDays * com::detail::kMsPerDay;
  double d = com::detail::MsToDate(ms);
  if (d >= com::detail::kMaxDateExclusive) return FALSE;
  *date = d;
  return TRUE;
}

BOOL VariantTimeToFileTime(DATE date, FILETIME *ft) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused.
  if (!ft || !(date >= com::detail::kMinDate && date < com::detail::kMaxDateExclusive))
    return FALSE;
  int64_t ms =
      com::detail::DateToMs(date) + com::detail::kFileTimeToDateDays * com::detail::kMsPerDay;
  // A FILETIME cannot hold moments before 1601.
  if (ms < 0) return FALSE;
  *ft = U64ToFileTime(uint64_t(ms) * 10000);
  return TRUE;
}
