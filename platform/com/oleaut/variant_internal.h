// Shared pieces of the VARIANT code: the DATE calendar and the locale-independent number
// and date texts of locale 0x0409.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "com/oleauto.h"

namespace com::detail {

// Valid DATE range: 1 January 100 to 31 December 9999 (the whole last day).
constexpr double kMinDate = -657434.0;
constexpr double kMaxDateExclusive = 2958466.0;

// Days from 1899-12-30 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t *y, unsigned *m, unsigned *d);

// The moment of a DATE in milliseconds from 1899-12-30 00:00 (negative dates hold the day
// in their integer part and the time of day as a positive fraction), rounded to ms.
int64_t DateToMs(double date);
double MsToDate(int64_t ms);

// "M/D/YYYY h:mm:ss AM" as locale 0x0409 writes it; the date part is left out when the
// date's day is 0 and the time part when the time is midnight.
std::string FormatDate(double date);
// Parses a date and/or time text; nullopt when it is not one.
std::optional<double> ParseDate(std::u16string_view text);

}  // namespace com::detail
