// The fixed rows of the device pages' lists (see device_lists.h).
#include "ui/core/device_lists.h"

namespace ui::devsheet {
namespace {

// Keeps the lists' row texts in constant arrays and hands them out as spans, which own nothing and
// stay valid for the whole run. Each span takes its length from its array, so a new row needs no
// separate count. Position carries meaning in the setting lists: a row inserted in the middle
// would shift the codes of those after it. The COM-port rows are the exception, built as strings
// on first use.
constexpr const char *kBaud[] = {"1200",  "2400",   "4800",   "9600",   "19200", "38400",
                                 "57600", "115200", "230400", "460800", "921600"};
constexpr const char *kParity[] = {"None", "Odd", "Even"};
// The stored value is the position, not the number shown: "8" is stored as 3.
constexpr const char *kDataBits[] = {"5", "6", "7", "8"};
constexpr const char *kStopBits[] = {"1", "1.5", "2"};
constexpr const char *kChecksum[] = {"Disable", "Enable"};

constexpr const char *k3K[] = {
    "",       "3447",   "3499",   "3499D", "3499P",  "3499PD", "3496",   "3496D", "3496F",
    "3496FD", "3490",   "3490D",  "3492D", "3497",   "3491",   "3491D",  "3491P", "3491PD",
    "3493",   "3493C",  "3493F",  "3493R", "3493RC", "3495",   "3495BL", "3495P", "3495R",
    "3495Z",  "3498",   "3469",   "3469P", "3466",   "3462",   "3400",   "3400D", "3429",
    "3429D",  "3426",   "3426D",  "3420",  "3420D",  "3422",   "3422D",  "3427",  "3427D",
    "3474",   "3474A",  "3474AD", "3474D", "3479",   "3479D",  "3476",   "3476D", "3470",
    "3470D",  "3477",   "3477D",  "3475",  "3475D",  "3478",   "3478D",  "3414",  "3414D",
    "3410",   "3410A",  "3410AD", "3410B", "3410BD", "3410D",  "3417",   "3417A", "3417AD",
    "3417B",  "3417BD", "3417D",  "3411",  "3411D",  "3413",   "3413D",  "3454",  "3454D"};
constexpr const char *kController[] = {"",     "5294", "5299", "5204", "5209", "5594",
                                       "5599", "5504", "5509", "5KE2", "5KE5"};
// RunNewDevice compares the module names "5462" and "5493H" as text to reset card settings, so a
// changed spelling here would bypass that step.
constexpr const char *k5K[] = {"",     "5493", "5493H", "5462", "5403", "5424", "5429",
                               "5426", "5421", "5474",  "5479", "5476", "5470", "5472",
                               "5477", "5471", "5473",  "5475", "5414", "5410", "5412",
                               "5417", "5411", "5415",  "5418", "5433", "5454"};
// "53495" is stored without the trailing blank its row once carried: the blank would become
// part of the module name and of every item ID below it.
constexpr const char *k53K[] = {
    "",      "53490", "53497", "53491", "53493", "53495", "53495Z", "53498", "53466", "53462",
    "53461", "53424", "53429", "53421", "53479", "53476", "53470",  "53472", "53477", "53473",
    "53475", "53478", "53419", "53410", "53412", "53417", "53411",  "53415", "53418", "53456"};
// "6476" is also in the fieldbus list, so a model's text alone does not tell which list it came
// from. RunNewDevice matches "6497" and "6493" by text for its database lookup.
constexpr const char *kRf[] = {"", "6497", "6493", "6495", "6426", "6476", "6414"};
constexpr const char *kKolbus[] = {"", "6421", "6476", "6470", "6472", "6471", "6473"};
// The input and output lists number their ranges separately: the current range is code 4 here and
// code 1 in kAoTypes.
constexpr const char *kAiRanges[] = {"+/-10 V", "+/-5V", "-2.5 ~+2.5 V", "-1.25 ~+1.25 V",
                                     "0 ~+20 mA"};
constexpr const char *kAoTypes[] = {"+/- 10 V", "0 ~~ +20 mA"};

}  // namespace

Rows BaudRows() { return kBaud; }
Rows ParityRows() { return kParity; }
Rows DataBitsRows() { return kDataBits; }
Rows StopBitsRows() { return kStopBits; }
Rows ChecksumRows() { return kChecksum; }
Rows Models3K() { return k3K; }
Rows ModelsController() { return kController; }
Rows Models5K() { return k5K; }
Rows Models53K() { return k53K; }
Rows ModelsRf() { return kRf; }
Rows ModelsKolbus() { return kKolbus; }
Rows AiRangeRows() { return kAiRanges; }
Rows AoTypeRows() { return kAoTypes; }

// The rows are built once, on the first call, and the returned reference stays valid until the
// program ends. The list has no empty row, so the index is the port number minus one: "5" is at
// index 4.
const std::vector<std::string> &ComPortRows() {
  static const std::vector<std::string> rows = [] {
    std::vector<std::string> r;
    for (int i = 1; i <= 255; ++i) r.push_back(std::to_string(i));
    return r;
  }();
  return rows;
}

}  // namespace ui::devsheet
