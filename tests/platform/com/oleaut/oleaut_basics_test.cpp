/*
 * Checks the pieces that VARIANT conversion rests on: GUID text, the task allocator, BSTRs, UTF-8
 * and UTF-16, one-dimensional SAFEARRAYs, and DATE against FILETIME. The tests are independent and
 * call the functions directly, looking at error codes and at what a failed call leaves in its
 * output. Several of them read the count of live task blocks first and expect the same count at
 * the end, so a forgotten free anywhere between shows up there. For that reason each early block
 * must be released before the last comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "com/guid.h"
#include "com/oleauto.h"
#include "com/taskmem.h"
#include "com/utf.h"
#include "win32/time.h"

namespace {

// In the text form the first three fields print as numbers and the eight bytes in order with a
// dash after the second, so 0x96, 0x75 gives 9675 and the other six give 0020AFD8ADB3.
constexpr GUID kOpcServer = {
    0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};

TEST(Guid, FormatsUpperCaseBraced) {
  EXPECT_EQ(com::GuidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
  EXPECT_EQ(com::GuidToString(kOpcServer), "{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
  OLECHAR buf[39];
  // The size and the result count characters with the terminator: 38 for the braced text plus 1. A
  // buffer of 38 is therefore one short, and the result is 0 instead of a cut-off text.
  EXPECT_EQ(StringFromGUID2(kOpcServer, buf, 39), 39);
  EXPECT_EQ(com::Utf16ToUtf8(buf), "{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
  EXPECT_EQ(StringFromGUID2(kOpcServer, buf, 38), 0);
  // StringFromCLSID allocates its text, and the caller has to give it back with CoTaskMemFree; the
  // count must then be where it started.
  long base = com::TaskMemLiveBlocks();
  LPOLESTR s = nullptr;
  ASSERT_EQ(StringFromCLSID(kOpcServer, &s), S_OK);
  EXPECT_EQ(com::Utf16ToUtf8(s), "{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
  CoTaskMemFree(s);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

TEST(Guid, ParsesEitherCaseAndRejectsTheRest) {
  GUID g{};
  ASSERT_TRUE(com::GuidFromString("{39c13a4d-011e-11d0-9675-0020afd8adb3}", &g));
  EXPECT_EQ(g, kOpcServer);
  std::u16string w = u"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}";
  CLSID c{};
  EXPECT_EQ(CLSIDFromString(w.c_str(), &c), S_OK);
  EXPECT_EQ(c, kOpcServer);
  const char *bad[] = {
      "39C13A4D-011E-11D0-9675-0020AFD8ADB3",     // no braces
      "{39C13A4D-011E-11D0-9675-0020AFD8ADB}",    // short
      "{39C13A4D-011E-11D0-9675-0020AFD8ADB33}",  // long
      "{39C13A4D-011E-11D0-9675-0020AFD8ADBG}",   // not hex
      "{39C13A4D+011E-11D0-9675-0020AFD8ADB3}",   // wrong separator
      "{39C13A4D-011E-11D09-675-0020AFD8ADB3}",   // dash moved
      "{39C13A4D-011E-11D0-9675-0020AFD8ADB3",    // no closing brace
      "",
  };
  for (const char *b : bad) {
    SCOPED_TRACE(b);
    // Starting from a valid GUID makes the two failure rules visible: GuidFromString leaves its
    // output untouched, while CLSIDFromString below resets it to GUID_NULL.
    GUID out = kOpcServer;
    EXPECT_FALSE(com::GuidFromString(b, &out));
    EXPECT_EQ(out, kOpcServer);
    std::u16string wb = com::Utf8ToUtf16(b);
    CLSID cl = kOpcServer;
    EXPECT_EQ(CLSIDFromString(wb.c_str(), &cl), CO_E_CLASSSTRING);
    EXPECT_EQ(cl, GUID_NULL);
    // The same bad text has a different error code here than in CLSIDFromString, so callers can't
    // test for one code alone.
    IID iid;
    EXPECT_EQ(IIDFromString(wb.c_str(), &iid), E_INVALIDARG);
  }
}

TEST(TaskMem, CountsLiveBlocks) {
  long base = com::TaskMemLiveBlocks();
  // A request for zero bytes still yields a real block with its own address, which counts as live
  // and must be freed.
  void *a = CoTaskMemAlloc(0);
  void *b = CoTaskMemAlloc(100);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base + 2);
  std::memset(b, 0x5A, 100);
  // Growing may move the block, so the pointer is replaced. Byte 99, the last of the old contents,
  // must survive, and the count stays at two because one block took the other's place.
  b = CoTaskMemRealloc(b, 10000);
  ASSERT_TRUE(b);
  EXPECT_EQ(static_cast<unsigned char *>(b)[99], 0x5A);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base + 2);
  // Resizing to 0 frees the block and returns null, so null here is no failure and b must not be
  // freed again.
  EXPECT_EQ(CoTaskMemRealloc(b, 0), nullptr);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base + 1);
  // With no old block the call acts as a plain allocation.
  void *c = CoTaskMemRealloc(nullptr, 8);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base + 2);
  CoTaskMemFree(c);
  CoTaskMemFree(a);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

TEST(Bstr, LengthPrefixAndEmbeddedNul) {
  long base = com::TaskMemLiveBlocks();
  BSTR s = SysAllocString(u"abc");
  ASSERT_TRUE(s);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  uint32_t prefix;
  // The four bytes before the text hold its length in bytes without the terminator: 3 characters
  // of 2 bytes make 6.
  std::memcpy(&prefix, reinterpret_cast<char *>(s) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(s[3], 0);
  // The length comes from the prefix, so a zero in the middle doesn't end the string.
  const char16_t withNul[] = {u'x', 0, u'y'};
  BSTR t = SysAllocStringLen(withNul, 3);
  EXPECT_EQ(SysStringLen(t), 3u);
  EXPECT_EQ(t[2], u'y');
  BSTR z = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(z), 4u);
  EXPECT_EQ(z[0], 0);
  // Three bytes hold one whole 16-bit character and a spare byte, so the character length rounds
  // down to 1 while the byte length stays 3.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  // The old string is released and s is set to the new one, so s still needs exactly one free at
  // the end.
  ASSERT_TRUE(SysReAllocString(&s, u"longer text"));
  EXPECT_EQ(SysStringLen(s), 11u);
  BSTR e = com::BstrFromUtf8("\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(SysStringLen(e), 3u);  // euro sign, then a surrogate pair
  EXPECT_EQ(com::Utf8FromBstr(e), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  for (BSTR b : {s, t, z, odd, e}) SysFreeString(b);
  SysFreeString(nullptr);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

TEST(Utf, RoundTripsAndReplacesMalformedInput) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } good[] = {
      {"", u""},
      {"A", u"A"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
  };
  for (auto &c : good) {
    EXPECT_EQ(com::Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(com::Utf16ToUtf8(c.utf16), c.utf8);
  }
  // A whole malformed sequence becomes a single U+FFFD, not one per byte, and decoding resumes at
  // the next good character: C3 followed by "(" keeps the "(".
  struct Bad {
    std::string in;
    std::u16string out;
  } bad[] = {
      {"\xC3", u"\uFFFD"},              // truncated at the end
      {"\xC3(", u"\uFFFD("},            // truncated in the middle
      {"\xC0\x80", u"\uFFFD"},          // overlong NUL
      {"\xED\xA0\x80", u"\uFFFD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},  // above U+10FFFF
      {"\x80z", u"\uFFFDz"},            // stray continuation
      {"\xFF", u"\uFFFD"},
  };
  for (auto &b : bad) EXPECT_EQ(com::Utf8ToUtf16(b.in), b.out);
  // A surrogate without its partner can't be encoded, whether a high one at the end or a low one
  // before other text; it turns into the three bytes of U+FFFD.
  EXPECT_EQ(com::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(com::Utf16ToUtf8(std::u16string{char16_t(0xDC00), u'a'}),
            "\xEF\xBF\xBD"
            "a");
}

TEST(SafeArray, VectorLifeCycle) {
  long base = com::TaskMemLiveBlocks();
  // Three elements from lower bound -1 have the indices -1, 0 and 1, so -2 and 2 are the nearest
  // ones outside.
  SAFEARRAY *sa = SafeArrayCreateVector(VT_BSTR, -1, 3);
  ASSERT_TRUE(sa);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
  EXPECT_EQ(vt, VT_BSTR);
  EXPECT_EQ(SafeArrayGetDim(sa), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(sa), sizeof(BSTR));
  EXPECT_TRUE(sa->fFeatures & FADF_BSTR);
  LONG lb, ub;
  EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(sa, 1, &ub), S_OK);
  EXPECT_EQ(lb, -1);
  EXPECT_EQ(ub, 1);
  // Dimensions are numbered from 1, and a vector has no second one.
  EXPECT_EQ(SafeArrayGetLBound(sa, 2, &lb), DISP_E_BADINDEX);
  BSTR v = SysAllocString(u"v");
  // Storing a BSTR copies it, so v stays with the test and is freed once, after the loops.
  for (LONG i = -1; i <= 1; ++i) EXPECT_EQ(SafeArrayPutElement(sa, &i, v), S_OK);
  LONG out[] = {-2, 2};
  for (LONG i : out) {
    EXPECT_EQ(SafeArrayPutElement(sa, &i, v), DISP_E_BADINDEX);
    BSTR got = nullptr;
    EXPECT_EQ(SafeArrayGetElement(sa, &i, &got), DISP_E_BADINDEX);
  }
  SysFreeString(v);
  SAFEARRAY *copy = nullptr;
  // The copy has its own strings, and SafeArrayGetElement hands out another one that the caller
  // frees. Both arrays are destroyed separately below.
  ASSERT_EQ(SafeArrayCopy(sa, &copy), S_OK);
  LONG i0 = 0;
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(copy, &i0, &got), S_OK);
  EXPECT_EQ(com::Utf8FromBstr(got), "v");
  SysFreeString(got);
  void *data;
  // Access locks the array. Destroying it fails until the lock is given back, and giving back a
  // lock that isn't held is an error as well.
  ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
  EXPECT_EQ(SafeArrayDestroy(sa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(sa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(sa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

TEST(SafeArray, RefusesWhatItCannotHold) {
  SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_DECIMAL, 0, 1), nullptr);
  // At 16 bytes or more per VARIANT this count needs some 32 GiB, so creation has to fail with
  // null.
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 0x7FFFFFFF), nullptr);
  // No elements is still a valid array: its upper bound is 0 + 0 - 1 = -1, and index 0 is already
  // outside.
  SAFEARRAY *empty = SafeArrayCreateVector(VT_R8, 0, 0);
  ASSERT_TRUE(empty);
  LONG ub;
  SafeArrayGetUBound(empty, 1, &ub);
  EXPECT_EQ(ub, -1);
  LONG i = 0;
  double d;
  EXPECT_EQ(SafeArrayGetElement(empty, &i, &d), DISP_E_BADINDEX);
  SafeArrayDestroy(empty);
}

TEST(DateAndFileTime, Conversions) {
  // File times count 100 ns steps from 1601, 864000000000 to a day; a DATE counts days from
  // 1899-12-30, which is day 109205 of the former. Below zero the fraction still runs forward in
  // the day: -1.25 is one day back, then 6 hours on.
  struct Case {
    ULONGLONG fileTime;
    double date;
  } cases[] = {
      {kFileTimeUnixEpoch, 25569.0},                                             // 1970-01-01
      {109205ull * 864000000000ull, 0.0},                                        // 1899-12-30
      {109205ull * 864000000000ull - 864000000000ull + 216000000000ull, -1.25},  // 1899-12-29 06:00
      {kFileTimeUnixEpoch + 10957ull * 864000000000ull + 432000000000ull, 36526.5},
      {0, -109205.0},  // 1601-01-01
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.date);
    DATE d = 1234;
    ASSERT_TRUE(FileTimeToVariantTime(U64ToFileTime(c.fileTime), &d));
    EXPECT_DOUBLE_EQ(d, c.date);
    FILETIME ft{};
    ASSERT_TRUE(VariantTimeToFileTime(c.date, &ft));
    EXPECT_EQ(FileTimeToU64(ft), c.fileTime);
  }
  // Milliseconds survive a round trip.
  ULONGLONG t = kFileTimeUnixEpoch + 1700000000123ull * 10000;
  // Near day 45000 neighbouring doubles lie about 0.6 microseconds apart, several file time steps,
  // so the way back must round for t to return exactly.
  DATE d;
  ASSERT_TRUE(FileTimeToVariantTime(U64ToFileTime(t), &d));
  FILETIME back;
  ASSERT_TRUE(VariantTimeToFileTime(d, &back));
  EXPECT_EQ(FileTimeToU64(back), t);
  FILETIME ft;
  // Day -109206 would need a negative file time. The largest file time below fails the other way,
  // lying far beyond year 9999.
  EXPECT_FALSE(VariantTimeToFileTime(-109206.0, &ft));  // before 1601
  EXPECT_FALSE(VariantTimeToFileTime(3e6, &ft));        // after 9999
  EXPECT_FALSE(VariantTimeToFileTime(std::nan(""), &ft));
  EXPECT_FALSE(FileTimeToVariantTime(U64ToFileTime(~0ull), &d));
}

}  // namespace
