/*
 * Exercises the VARIANT calls: copying, clearing, following references, converting and comparing.
 * Except for the test of refused clears, each test reads TaskMemLiveBlocks first and expects the
 * same count at the end, so a value left unfreed shows up there. VARIANTs are handled as plain
 * structs with no automatic cleanup: whoever holds the last copy of a pointer must clear it
 * exactly once. Results are often compared through Show, whose text is the type number, a colon
 * and the value, so "3:41" is a VT_I4 of 41 and "8:" starts a string.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "com/oleauto.h"
#include "platform/com/oleaut/oleaut_test_util.h"

using namespace oleaut_test;

namespace {

// A counted object to watch what VARIANTs do with interface references.
struct Counted : IUnknown {
  // Starts at 1 for the test's own reference. Release never deletes, so the object can live on the
  // stack and its count can still be read after the VARIANTs are gone.
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID, void **ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

SAFEARRAY *BstrArray(std::initializer_list<const char *> items) {
  SAFEARRAY *sa = SafeArrayCreateVector(VT_BSTR, 0, ULONG(items.size()));
  LONG i = 0;
  for (const char *s : items) {
    BSTR b = com::BstrFromUtf8(s);
    EXPECT_EQ(SafeArrayPutElement(sa, &i, b), S_OK);
    // SafeArrayPutElement stored its own copy of the string, so this one still belongs to the
    // helper.
    SysFreeString(b);
    ++i;
  }
  return sa;
}

// The lower bound is 1, not 0, so tests can see whether copies and conversions keep the bounds.
SAFEARRAY *I4Array(std::initializer_list<LONG> items) {
  SAFEARRAY *sa = SafeArrayCreateVector(VT_I4, 1, ULONG(items.size()));
  LONG i = 1;
  for (LONG x : items) {
    EXPECT_EQ(SafeArrayPutElement(sa, &i, &x), S_OK);
    ++i;
  }
  return sa;
}

// Takes over sa without copying it: clearing the returned VARIANT destroys the array.
VARIANT ArrayVariant(VARTYPE elem, SAFEARRAY *sa) {
  VARIANT v = V();
  v.vt = VARTYPE(VT_ARRAY | elem);
  v.parray = sa;
  return v;
}

TEST(Variant, CopyAndClearEveryTypeLeavesNoBlock) {
  long base = com::TaskMemLiveBlocks();
  Counted obj;
  {
    std::vector<VARIANT> samples = {V(),
                                    Null(),
                                    I1(-3),
                                    UI1(200),
                                    I2(-300),
                                    UI2(60000),
                                    I4(-70000),
                                    UI4(4000000000u),
                                    Int(-1),
                                    UInt(1),
                                    I8(-(1ll << 40)),
                                    UI8(1ull << 63),
                                    R4(1.5f),
                                    R8(-2.25),
                                    Cy(12345),
                                    Date(36526.5),
                                    Bool(true),
                                    Err(int32_t(0x80004005u)),
                                    Str("text \xE2\x82\xAC")};
    VARIANT unk = V();
    unk.vt = VT_UNKNOWN;
    unk.punkVal = &obj;
    // Pays for the reference that unk holds. The push_back below copies only the struct, so
    // samples owns that reference and unk itself must not be cleared.
    obj.AddRef();
    samples.push_back(unk);
    samples.push_back(ArrayVariant(VT_BSTR, BstrArray({"a", "", "ccc"})));
    samples.push_back(ArrayVariant(VT_I4, I4Array({1, 2, 3})));
    SAFEARRAY *vars = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT inner = Str("inside");
    LONG i0 = 0, i1 = 1;
    SafeArrayPutElement(vars, &i0, &inner);
    // The array holds its own copy of the string by now. The R8 put in next owns no memory and
    // needs no clearing.
    VariantClear(&inner);
    VARIANT r = R8(4.0);
    SafeArrayPutElement(vars, &i1, &r);
    samples.push_back(ArrayVariant(VT_VARIANT, vars));

    for (VARIANT &s : samples) {
      SCOPED_TRACE(s.vt);
      // The target starts out owning a string, so a VariantCopy that overwrote it without freeing
      // it would leave a block behind.
      VARIANT copy = Str("to be replaced");
      ASSERT_EQ(VariantCopy(&copy, &s), S_OK);
      EXPECT_EQ(copy.vt, s.vt);
      if (s.vt == VT_BSTR) {
        EXPECT_NE(copy.bstrVal, s.bstrVal);
        EXPECT_EQ(com::Utf8FromBstr(copy.bstrVal), com::Utf8FromBstr(s.bstrVal));
      } else if (s.vt & VT_ARRAY) {
        EXPECT_NE(copy.parray, s.parray);
        EXPECT_EQ(copy.parray->rgsabound[0].cElements, s.parray->rgsabound[0].cElements);
        EXPECT_EQ(copy.parray->rgsabound[0].lLbound, s.parray->rgsabound[0].lLbound);
      } else if (s.vt == VT_UNKNOWN) {
        // One reference each for the test, the sample and the copy; clearing the copy and then the
        // sample brings the count back to 1.
        EXPECT_EQ(obj.refs.load(), 3u);
      } else if (s.vt != VT_EMPTY && s.vt != VT_NULL && s.vt != VT_ERROR) {
        // NULL and error codes cannot be checked this way, since VarCmp answers VARCMP_NULL or
        // DISP_E_TYPEMISMATCH for them even when both sides match.
        EXPECT_EQ(VarCmp(&copy, &s, LOCALE_ENGLISH_US, 0), VARCMP_EQ);
      } else {
        EXPECT_EQ(Show(copy), Show(s));
      }
      // Copying onto itself changes nothing.
      ASSERT_EQ(VariantCopy(&copy, &copy), S_OK);
      EXPECT_EQ(VariantClear(&copy), S_OK);
      EXPECT_EQ(copy.vt, VT_EMPTY);
    }
    for (VARIANT &s : samples) EXPECT_EQ(VariantClear(&s), S_OK);
  }
  EXPECT_EQ(obj.refs.load(), 1u);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

TEST(Variant, ClearRefusesBadTypeAndLockedArray) {
  VARIANT bad = V();
  bad.vt = 0x7F;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  // A refused clear leaves the type as it was instead of resetting it to VT_EMPTY.
  EXPECT_EQ(bad.vt, 0x7F);
  VARIANT arr = ArrayVariant(VT_I4, I4Array({1}));
  SafeArrayLock(arr.parray);
  // The refusal must leave the array whole, because the same VARIANT is cleared again after the
  // unlock.
  EXPECT_EQ(VariantClear(&arr), DISP_E_ARRAYISLOCKED);
  SafeArrayUnlock(arr.parray);
  EXPECT_EQ(VariantClear(&arr), S_OK);
}

TEST(Variant, ByRefCopyIndAndConversion) {
  long base = com::TaskMemLiveBlocks();
  LONG x = 41;
  VARIANT ref = V();
  ref.vt = VARTYPE(VT_BYREF | VT_I4);
  ref.plVal = &x;
  VARIANT out = V();
  ASSERT_EQ(VariantCopy(&out, &ref), S_OK);
  EXPECT_EQ(out.plVal, &x);  // the reference itself
  // Follows plVal and stores the value, so later changes to x no longer reach out.
  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  EXPECT_EQ(Show(out), "3:41");
  // Above 32767, the largest I2. ref sees the new value without being rebuilt, as it holds only
  // the address of x.
  x = 70000;
  EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_I2), DISP_E_OVERFLOW);
  x = 7;
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Show(out), "8:\"7\"");
  VariantClear(&out);
  BSTR s = com::BstrFromUtf8("12.5");
  ref.vt = VARTYPE(VT_BYREF | VT_BSTR);
  ref.pbstrVal = &s;
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_R8), S_OK);
  EXPECT_EQ(out.dblVal, 12.5);
  // ref merely points at s, so the string is freed here and not through ref.
  SysFreeString(s);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

TEST(Variant, ChangeTypeInPlaceFreesTheOldValue) {
  long base = com::TaskMemLiveBlocks();
  VARIANT v = Str("  123 ");
  // Source and target are the same VARIANT, so the number must be read from the string before the
  // string is freed. The blanks around 123 are accepted.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(Show(v), "3:123");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Show(v), "8:\"123\"");
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_DATE), DISP_E_TYPEMISMATCH);
  // After a failed conversion v still owns its old string, which is what the clear below frees.
  EXPECT_EQ(Show(v), "8:\"123\"");
  VariantClear(&v);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

TEST(Variant, ArraysConvertElementByElement) {
  long base = com::TaskMemLiveBlocks();
  VARIANT ints = ArrayVariant(VT_I4, I4Array({1, -2, 300}));
  VARIANT out = V();

  ASSERT_EQ(VariantChangeType(&out, &ints, 0, VARTYPE(VT_ARRAY | VT_BSTR)), S_OK);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_BSTR);
  LONG lb = 0, ub = 0;
  SafeArrayGetLBound(out.parray, 1, &lb);
  SafeArrayGetUBound(out.parray, 1, &ub);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 3);
  std::vector<std::string> texts;
  for (LONG i = lb; i <= ub; ++i) {
    BSTR b = nullptr;
    ASSERT_EQ(SafeArrayGetElement(out.parray, &i, &b), S_OK);
    texts.push_back(com::Utf8FromBstr(b));
    // SafeArrayGetElement hands out a fresh copy of the string, owned by the caller.
    SysFreeString(b);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "-2", "300"}));

  // Back from texts to bytes: 300 does not fit, and nothing is left behind.
  VARIANT bytes = Str("keep");
  // Of 1, -2 and 300, only 1 lies in the byte range 0 to 255.
  EXPECT_EQ(VariantChangeType(&bytes, &out, 0, VARTYPE(VT_ARRAY | VT_UI1)), DISP_E_OVERFLOW);
  EXPECT_EQ(Show(bytes), "8:\"keep\"");
  VariantClear(&bytes);

  VARIANT vars = V();
  ASSERT_EQ(VariantChangeType(&vars, &ints, 0, VARTYPE(VT_ARRAY | VT_VARIANT)), S_OK);
  // With the lower bound 1 carried over, index 3 is the last element.
  LONG i3 = 3;
  VARIANT e = V();
  ASSERT_EQ(SafeArrayGetElement(vars.parray, &i3, &e), S_OK);
  EXPECT_EQ(Show(e), "3:300");
  VARIANT back = V();
  ASSERT_EQ(VariantChangeType(&back, &vars, 0, VARTYPE(VT_ARRAY | VT_R8)), S_OK);
  double *data = nullptr;
  // Access locks the array, and a locked array cannot be cleared, so the matching unaccess must
  // come before the clean-up. The raw pointer counts from 0 whatever the lower bound.
  ASSERT_EQ(SafeArrayAccessData(back.parray, reinterpret_cast<void **>(&data)), S_OK);
  EXPECT_EQ(data[0], 1.0);
  EXPECT_EQ(data[1], -2.0);
  EXPECT_EQ(data[2], 300.0);
  SafeArrayUnaccessData(back.parray);

  VARIANT same = V();
  ASSERT_EQ(VariantChangeType(&same, &ints, 0, VARTYPE(VT_ARRAY | VT_I4)), S_OK);
  // Even with nothing to convert the result is a separate array; a shared one would be destroyed
  // twice below.
  EXPECT_NE(same.parray, ints.parray);

  EXPECT_EQ(VariantChangeType(&e, &ints, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&e, &ints, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&e, &ints, 0, VARTYPE(VT_ARRAY | VT_EMPTY)), DISP_E_BADVARTYPE);

  for (VARIANT *p : {&ints, &out, &vars, &e, &back, &same}) VariantClear(p);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

struct CmpCase {
  const char *what;
  VARIANT l, r;
  ULONG flags;
  HRESULT expect;
};

TEST(VarCmp, Table) {
  long base = com::TaskMemLiveBlocks();
  VARIANT arr = ArrayVariant(VT_I4, I4Array({1}));
  Counted obj;
  VARIANT unk = V();
  unk.vt = VT_UNKNOWN;
  // No AddRef here, because unk is never cleared.
  unk.punkVal = &obj;
  // Wide numbers must not be squeezed through one type: 2^53+1 rounds to 2^53 as a double, and UI8
  // max read as signed is -1. True is -1, hence below false. CY counts ten-thousandths, so 15000
  // is 1.5. Text ranks above numbers whatever it says: "1" beats 5.
  std::vector<CmpCase> cases = {
      {"I4 1 = R8 1.0", I4(1), R8(1.0), 0, VARCMP_EQ},
      {"I2 -1 < UI4 1", I2(-1), UI4(1), 0, VARCMP_LT},
      {"I8 min < UI8 max", I8(std::numeric_limits<LONGLONG>::min()), UI8(~0ull), 0, VARCMP_LT},
      {"UI8 max > I8 max", UI8(~0ull), I8(std::numeric_limits<LONGLONG>::max()), 0, VARCMP_GT},
      {"2^53+1 > 2^53 as R8", I8((1ll << 53) + 1), R8(9007199254740992.0), 0, VARCMP_GT},
      {"true = -1", Bool(true), I4(-1), 0, VARCMP_EQ},
      {"false > true", Bool(false), Bool(true), 0, VARCMP_GT},
      {"CY 1.5 = R4 1.5", Cy(15000), R4(1.5f), 0, VARCMP_EQ},
      {"CY 1.0001 > CY 1", Cy(10001), Cy(10000), 0, VARCMP_GT},
      {"DATE < R8", Date(1.0), R8(2.0), 0, VARCMP_LT},
      {"EMPTY = 0", V(), I4(0), 0, VARCMP_EQ},
      {"EMPTY < 1", V(), UI1(1), 0, VARCMP_LT},
      {"EMPTY = \"\"", V(), Str(""), 0, VARCMP_EQ},
      {"\"x\" > EMPTY", Str("x"), V(), 0, VARCMP_GT},
      {"\"a\" > \"B\" case-sensitive", Str("a"), Str("B"), 0, VARCMP_GT},
      {"\"a\" < \"B\" ignoring case", Str("a"), Str("B"), NORM_IGNORECASE, VARCMP_LT},
      {"\"ABC\" = \"abc\" ignoring case", Str("ABC"), Str("abc"), NORM_IGNORECASE, VARCMP_EQ},
      {"\"ab\" < \"abc\"", Str("ab"), Str("abc"), 0, VARCMP_LT},
      {"text > number", Str("1"), I4(5), 0, VARCMP_GT},
      {"number < text", R8(1e300), Str(""), 0, VARCMP_LT},
      {"NULL left", Null(), I4(1), 0, VARCMP_NULL},
      {"NULL right", Str("a"), Null(), 0, VARCMP_NULL},
      {"array", arr, I4(1), 0, DISP_E_TYPEMISMATCH},
      {"interface", unk, I4(1), 0, DISP_E_TYPEMISMATCH},
      {"error code", Err(1), I4(1), 0, DISP_E_TYPEMISMATCH},
  };
  VARIANT bad = V();
  bad.vt = 0x7F;
  cases.push_back({"bad type", bad, I4(1), 0, DISP_E_BADVARTYPE});
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VarCmp(&c.l, &c.r, LOCALE_ENGLISH_US, c.flags), c.expect);
    // Only strings are owned by the rows. The array row shares its pointer with arr, which is
    // cleared once after the loop.
    if (c.l.vt == VT_BSTR) VariantClear(&c.l);
    if (c.r.vt == VT_BSTR) VariantClear(&c.r);
  }
  VariantClear(&arr);
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

}  // namespace
