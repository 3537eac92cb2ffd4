/*
 * Checks a single tag: the texts made from its settings, the conversion of raw values, assignment
 * and reference counting. SetValue either stores a value, scaled if scaling is on, or reports 0
 * and leaves the previous one in place. Assignment carries over the configuration and the value
 * but not the tag's place in a tree or its references. Those references are passed up to the
 * nearest device, and for a transient tag the last release also deletes the object, which has to
 * happen once even with two threads.
 */
#include <gtest/gtest.h>

#include "win32/time.h"

#include <atomic>
#include <cmath>
#include <thread>

#include "tagdb/model/group.h"
#include "tagdb/model/tag.h"

namespace {

// Makes a value of the wanted type by converting a double, so VT_BOOL from 1 holds -1 and VT_BSTR
// from 500 holds text. A text result owns memory that the caller must clear. EXPECT is used
// because ASSERT cannot appear in a function that returns a value.
VARIANT Var(VARTYPE vt, double x) {
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_R8;
  in.dblVal = x;
  EXPECT_EQ(VariantChangeType(&out, &in, 0, vt), S_OK);
  return out;
}

TEST(Tag, NewTagDefaults) {
  ORS485Tag t;
  EXPECT_EQ(t.m_quality, 0x40);
  EXPECT_EQ(FileTimeToU64(t.m_timestamp), 0u);
  EXPECT_EQ(t.m_enabled, 1);
  EXPECT_EQ(t.m_area, AreaRegisterInput);
  EXPECT_EQ(t.m_kind, TagKindIoModule);
  EXPECT_EQ(t.m_commandIndex, kCommandNone);
  EXPECT_EQ(t.m_requestedType, VT_EMPTY);
  EXPECT_EQ(t.m_value.vt, VT_EMPTY);
  EXPECT_EQ(t.m_scaling, 0);
  EXPECT_EQ(t.m_parent, nullptr);
  EXPECT_EQ(t.m_refCount, 0);
  ASSERT_NE(t.m_pAnalog, nullptr);
  // These limits map raw 0 to 1000 onto 0 to 10, a factor of 0.01 that the scaling cases below
  // build on.
  EXPECT_EQ(t.m_pAnalog->m_engLow, 0.0);
  EXPECT_EQ(t.m_pAnalog->m_engHigh, 10.0);
  EXPECT_EQ(t.m_pAnalog->m_rawLow, 0.0);
  EXPECT_EQ(t.m_pAnalog->m_rawHigh, 1000.0);
  EXPECT_EQ(t.m_pAnalog->m_squareRoot, 0);
}

// The text is a leading digit for the area followed by the address plus one, padded to five
// digits. Areas 0, 1, 2 and 3 give the digits 1, 0, 3 and 4, so area 1 with address 9 becomes
// "000010". Address 65535 must give 65536, which no longer fits in a WORD, so the sum needs a
// wider type. An area outside 0 to 3 gives an empty text.
TEST(Tag, ModbusReferenceText) {
  struct {
    int area;
    WORD address;
    const char *text;
  } cases[] = {
      {3, 0, "400001"},     {1, 9, "000010"},     {0, 65535, "165536"}, {2, 99, "300100"},
      {0, 0, "100001"},     {1, 65535, "065536"}, {1, 0, "000001"},     {3, 65535, "465536"},
      {2, 65535, "365536"}, {7, 1, ""},           {-1, 1, ""},
  };
  for (auto &c : cases) {
    ORS485Tag t;
    t.m_area = ModbusArea(c.area);
    t.m_address = c.address;
    EXPECT_EQ(t.FormatModbusReference(), c.text) << c.area << "/" << c.address;
  }
}

// Coils have a fixed name whatever the value holds. Registers need a suffix for the type, so a
// value of a type without one, such as VT_R8 or a still empty value, leaves the whole name empty
// and not just the suffix.
TEST(Tag, KindNamesTakeTheSuffixOfTheCurrentValue) {
  struct {
    int area;
    VARTYPE valueType;
    const char *name;
  } cases[] = {
      {0, VT_I2, "Coil Input"},
      {1, VT_EMPTY, "Coil Output"},
      {2, VT_I2, "Reg Input[Short]"},
      {3, VT_I4, "Reg Output[Long]"},
      {2, VT_R4, "Reg Input[Float]"},
      {3, VT_UI2, "Reg Output[Word]"},
      {2, VT_UI4, "Reg Input[DWord]"},
      {3, VT_R8, ""},
      {2, VT_BOOL, ""},
      {2, VT_EMPTY, ""},
      {9, VT_I2, ""},
  };
  for (auto &c : cases) {
    ORS485Tag t;
    t.m_area = ModbusArea(c.area);
    t.m_requestedType = VT_I2;  // the requested type does not decide
    t.m_value.vt = c.valueType;
    EXPECT_EQ(t.GetModbusKindName(), c.name) << c.area << "/" << c.valueType;
  }
}

TEST(Tag, ChannelTextIsEmptyForWholeModuleCommands) {
  for (int index = 0; index <= 37; ++index) {
    ORS485Tag t;
    t.m_commandIndex = index;
    t.m_channel = 5;
    // For these commands the channel number is left out even though one is set. Position 37, which
    // means no command, still shows it.
    bool whole = index == 2 || index == 3 || index == 9 || index == 10 || index == 11 ||
                 index == 12 || index == 16 || index == 17 || index == 20 || index == 22;
    EXPECT_EQ(t.FormatChannelText(), whole ? "" : "5") << index;
  }
}

// The search is exact: a different case or a trailing space gives 37. Empty text is not an error
// but finds 25.
TEST(Tag, CommandNames) {
  struct {
    const char *name;
    int index;
  } cases[] = {
      {"Analog Input", 0}, {"Counter", 7},          {"counter", 37},       {"", 25},
      {"End Command", 24}, {"LatchHigh BitIn", 23}, {"CntAlarm Mode", 19}, {"Counter ", 37},
      {"Unknown", 37},
  };
  for (auto &c : cases) EXPECT_EQ(FindCommandIndex(c.name), c.index) << c.name;
  for (int i = 0; i < kNamedCommandCount; ++i) EXPECT_EQ(FindCommandIndex(CommandName(i)), i);
  // Positions from kNamedCommandCount on have the empty name, so they cannot be told apart by name
  // and are left out of the round trip above.
  for (int i = kNamedCommandCount; i <= kCommandCount; ++i) EXPECT_EQ(CommandName(i), "") << i;
  EXPECT_EQ(CommandName(-1), "");
}

struct ScaleCase {
  const char *what;
  int scaling;
  VARTYPE requested;
  WORD squareRoot;
  double rawLow, rawHigh;
  VARIANT in;
  int result;
  VARTYPE outType;  // VT_EMPTY: the value stays as it was
  double out;
};

TEST(Tag, SetValueScaling) {
  // The count is taken before the first text is allocated, so the comparison at the end covers the
  // inputs as well as the copies held by the tags.
  long base = com::TaskMemLiveBlocks();
  VARIANT ui4 = Var(VT_UI4, 0);
  // 2147483648 times 0.01 is 21474836.48; reading the same bits as a signed number would turn the
  // result negative.
  ui4.ulVal = 0x80000000u;
  VARIANT text = Var(VT_BSTR, 500);
  VARIANT junk;
  VariantInit(&junk);
  junk.vt = VT_BSTR;
  junk.bstrVal = com::BstrFromUtf8("abc");
  VARIANT empty;
  VariantInit(&empty);
  // The result is the low limit plus the raw value's share of the raw span times the engineering
  // span: 500 gives 0.5 and so 5. Nothing is clamped, so -1000 gives -10 and 60000 gives 600. With
  // the square root, 250 gives a share of 0.25, whose root 0.5 also becomes 5. A raw span of zero
  // and a negative share under the root both fail. The text inputs are copied here as bare
  // pointers, so the array entry is the one to clear.
  ScaleCase cases[] = {
      {"off: copy", 0, VT_I2, 0, 0, 1000, Var(VT_I2, 500), 1, VT_I2, 500},
      {"I2 linear", 1, VT_R8, 0, 0, 1000, Var(VT_I2, 500), 1, VT_R8, 5.0},
      {"I4 linear", 1, VT_R8, 0, 0, 1000, Var(VT_I4, -1000), 1, VT_R8, -10.0},
      {"UI1", 1, VT_R8, 0, 0, 1000, Var(VT_UI1, 250), 1, VT_R8, 2.5},
      {"UI2", 1, VT_R8, 0, 0, 1000, Var(VT_UI2, 60000), 1, VT_R8, 600.0},
      {"UI4 top bit stays positive", 1, VT_R8, 0, 0, 1000, ui4, 1, VT_R8, 21474836.48},
      {"R4", 1, VT_R8, 0, 0, 1000, Var(VT_R4, 100), 1, VT_R8, 1.0},
      {"R8", 1, VT_R8, 0, 0, 1000, Var(VT_R8, 1000), 1, VT_R8, 10.0},
      {"square root 250", 1, VT_R8, 1, 0, 1000, Var(VT_I2, 250), 1, VT_R8, 5.0},
      {"square root 500", 1, VT_R8, 1, 0, 1000, Var(VT_I2, 500), 1, VT_R8, std::sqrt(50.0)},
      {"BOOL requested: unchanged", 1, VT_BOOL, 0, 0, 1000, Var(VT_BOOL, 1), 1, VT_BOOL, -1},
      {"I8 through the rules", 1, VT_R8, 0, 0, 1000, Var(VT_I8, 500), 1, VT_R8, 5.0},
      {"UI8 through the rules", 1, VT_R8, 0, 0, 1000, Var(VT_UI8, 100), 1, VT_R8, 1.0},
      {"INT through the rules", 1, VT_R8, 0, 0, 1000, Var(VT_INT, 100), 1, VT_R8, 1.0},
      {"CY through the rules", 1, VT_R8, 0, 0, 1000, Var(VT_CY, 100), 1, VT_R8, 1.0},
      {"text through the rules", 1, VT_R8, 0, 0, 1000, text, 1, VT_R8, 5.0},
      {"text without a number", 1, VT_R8, 0, 0, 1000, junk, 0, VT_EMPTY, 0},
      {"EMPTY is 0", 1, VT_R8, 0, 0, 1000, empty, 1, VT_R8, 0.0},
      {"raw low = raw high", 1, VT_R8, 0, 5, 5, Var(VT_I2, 7), 0, VT_EMPTY, 0},
      {"raw low = raw high at the point", 1, VT_R8, 0, 5, 5, Var(VT_I2, 5), 0, VT_EMPTY, 0},
      {"square root below raw low", 1, VT_R8, 1, 100, 1000, Var(VT_I2, 50), 0, VT_EMPTY, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ORS485Tag t;
    t.m_scaling = c.scaling;
    t.m_requestedType = c.requested;
    t.m_pAnalog->m_squareRoot = c.squareRoot;
    t.m_pAnalog->m_rawLow = c.rawLow;
    t.m_pAnalog->m_rawHigh = c.rawHigh;
    // A value of another type and an unusual number make it visible whether a failed SetValue left
    // the old value alone.
    t.m_value.vt = VT_UI2;  // the previous value
    t.m_value.uiVal = 4321;
    EXPECT_EQ(t.SetValue(c.in), c.result);
    if (c.outType == VT_EMPTY) {
      EXPECT_EQ(t.m_value.vt, VT_UI2);
      EXPECT_EQ(t.m_value.uiVal, 4321);
    } else {
      ASSERT_EQ(t.m_value.vt, c.outType);
      VARIANT asR8;
      VariantInit(&asR8);
      // Bringing the stored value to a double lets one tolerance check serve all the result types.
      ASSERT_EQ(VariantChangeType(&asR8, &t.m_value, 0, VT_R8), S_OK);
      EXPECT_NEAR(asR8.dblVal, c.out, 1e-9);
    }
    // Clearing right after use works because SetValue does not take over the input.
    VariantClear(&c.in);
  }
  EXPECT_EQ(com::TaskMemLiveBlocks(), base);
}

TEST(Tag, AssignmentCopiesSettingsButNotState) {
  OTagGroup g;
  ORS485Tag a;
  a.m_name = "A";
  a.m_description = "desc";
  a.m_requestedType = VT_R4;
  a.m_enabled = 0;
  a.m_timestamp = U64ToFileTime(77);
  a.m_scaling = 1;
  a.m_pAnalog->m_engHigh = 55;
  a.m_pAnalog->m_units = "bar";
  a.m_value.vt = VT_BSTR;
  a.m_value.bstrVal = com::BstrFromUtf8("v");
  a.m_quality = 0xC0;
  a.m_commandName = "Counter";
  a.m_commandIndex = 7;
  a.m_simSignal = 2;
  a.m_channel = 3;
  a.m_area = AreaCoilOutput;
  a.m_address = 17;
  a.m_kind = TagKindFieldbus;
  a.m_tagId = 9;
  a.m_aoMode = 1;
  // Parent and count are set by hand just to show that assignment leaves them behind; the tag is
  // in no list of g.
  a.m_parent = &g;
  a.m_refCount = 4;

  ORS485Tag b;
  OAnalogData *old = b.m_pAnalog;
  b = a;
  EXPECT_EQ(b.m_name, "A");
  EXPECT_EQ(b.m_description, "desc");
  EXPECT_EQ(b.m_requestedType, VT_R4);
  EXPECT_EQ(b.m_enabled, 0);
  EXPECT_EQ(FileTimeToU64(b.m_timestamp), 77u);
  EXPECT_EQ(b.m_scaling, 1);
  // The analog data must be a separate object. With a shared pointer, a later change to one tag's
  // limits would alter the other's.
  ASSERT_NE(b.m_pAnalog, a.m_pAnalog);
  (void)old;
  EXPECT_EQ(b.m_pAnalog->m_engHigh, 55);
  EXPECT_EQ(b.m_pAnalog->m_units, "bar");
  ASSERT_EQ(b.m_value.vt, VT_BSTR);
  // The text is duplicated too, so each tag can free its own.
  EXPECT_NE(b.m_value.bstrVal, a.m_value.bstrVal);
  EXPECT_EQ(com::Utf8FromBstr(b.m_value.bstrVal), "v");
  EXPECT_EQ(b.m_commandName, "Counter");
  EXPECT_EQ(b.m_commandIndex, 7);
  EXPECT_EQ(b.m_simSignal, 2);
  EXPECT_EQ(b.m_channel, 3);
  EXPECT_EQ(b.m_area, AreaCoilOutput);
  EXPECT_EQ(b.m_address, 17);
  EXPECT_EQ(b.m_kind, TagKindFieldbus);
  EXPECT_EQ(b.m_tagId, 9);
  EXPECT_EQ(b.m_aoMode, 1);
  EXPECT_EQ(b.m_quality, 0x40);
  EXPECT_EQ(b.m_parent, nullptr);
  EXPECT_EQ(b.m_refCount, 0);

  OAnalogData *mine = b.m_pAnalog;
  // Self-assignment must keep both the analog data and the text; freeing the old contents before
  // copying would destroy the source.
  b = b;
  EXPECT_EQ(b.m_pAnalog, mine);
  EXPECT_EQ(com::Utf8FromBstr(b.m_value.bstrVal), "v");
  a.m_parent = nullptr;
}

TEST(Tag, ReferencesCountUpToTheNearestDevice) {
  ODevice controller;
  auto *device = new ODevice;
  device->m_parent = &controller;
  controller.m_groups.push_back(device);
  auto *group = new OTagGroup;
  group->m_parent = device;
  device->m_groups.push_back(group);
  auto *tag = new ORS485Tag;
  tag->m_name = "T";
  group->AddTagSorted(tag);

  for (int i = 0; i < 3; ++i) tag->AddRef();
  EXPECT_EQ(tag->m_refCount, 3);
  EXPECT_EQ(group->m_refCount, 3);
  EXPECT_EQ(device->m_refCount, 3);
  EXPECT_EQ(controller.m_refCount, 0);
  // An ordinary tag outlives its last release, so its own count can still be read below.
  for (int i = 0; i < 3; ++i) tag->Release();
  EXPECT_EQ(tag->m_refCount, 0);
  EXPECT_EQ(group->m_refCount, 0);
  EXPECT_EQ(device->m_refCount, 0);
}

// Counts destructor runs, which is the only trace left once a transient tag is gone. It is atomic
// because two threads may release the same tag. It is shared between tests, so each one sets it to
// 0 first.
std::atomic<int> g_transientDeletes{0};
struct WatchedTransient : OTransientTag {
  ~WatchedTransient() override { ++g_transientDeletes; }
};

TEST(Tag, TransientTagIsDeletedByTheReleaseThatReachesZero) {
  ODevice device;
  g_transientDeletes = 0;
  auto *t = new WatchedTransient;
  t->m_parent = &device;
  t->AddRef();
  t->AddRef();
  EXPECT_EQ(device.m_refCount, 2);
  t->Release();
  EXPECT_EQ(g_transientDeletes, 0);
  // After this call t is dangling, so the checks look only at the counter and the device.
  t->Release();
  EXPECT_EQ(g_transientDeletes, 1);
  EXPECT_EQ(device.m_refCount, 0);
}

TEST(Tag, TwoThreadsReleasingOneTransientTagDeleteItOnce) {
  ODevice device;
  g_transientDeletes = 0;
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    auto *t = new WatchedTransient;
    t->m_parent = &device;
    // Both references are taken before the threads start, one for each Release, so neither thread
    // can find the tag already deleted.
    t->AddRef();
    t->AddRef();
    std::atomic<int> ready{0};
    auto release = [&] {
      ++ready;
      // Each thread waits here until the other has arrived, so that the two releases overlap as
      // closely as possible. Without it the first thread could be done before the second one
      // starts.
      while (ready.load() < 2) {}
      t->Release();
    };
    std::thread a(release), b(release);
    a.join();
    b.join();
  }
  // A higher count would mean a double deletion, a lower one a tag that was never freed. The
  // device count shows that both releases of each round also reached the parent.
  EXPECT_EQ(g_transientDeletes, kRounds);
  EXPECT_EQ(device.m_refCount, 0);
}

}  // namespace
