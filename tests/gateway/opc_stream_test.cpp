// The DA 1.0 data-with-time stream reader: well-formed streams and streams whose headers,
// offsets or text lengths point outside them.
#include "core/opc_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A stream of items: each (client handle, the 16 value bytes, extra bytes behind the value).
struct StreamItem {
  OPCHANDLE h;
  VARTYPE vt;
  // Goes into bytes 8 to 15 of the value. A text item puts 0x1234 or 0 here, and its text is
  // expected from the bytes behind instead.
  LONGLONG bits;
  Bytes behind;
};

// Values are appended first and the headers filled in last, because the total size and the value
// offsets are known only then.
Bytes Build(const std::vector<StreamItem> &items) {
  const size_t n = items.size();
  // Leaves zeroed room for the headers: at 20 bytes each, three items put the first value at 20 +
  // 3 * 20 = 80.
  Bytes s(sizeof(OPCGROUPHEADER) + n * sizeof(OPCITEMHEADER1));
  std::vector<DWORD> offsets;
  for (const auto &it : items) {
    offsets.push_back(static_cast<DWORD>(s.size()));
    BYTE v[16] = {};
    std::memcpy(v, &it.vt, 2);
    std::memcpy(v + 8, &it.bits, 8);
    s.insert(s.end(), v, v + 16);
    s.insert(s.end(), it.behind.begin(), it.behind.end());
  }
  OPCGROUPHEADER gh{DWORD(s.size()), DWORD(n), 1324, 0, S_OK};
  std::memcpy(s.data(), &gh, sizeof gh);
  for (size_t i = 0; i < n; ++i) {
    OPCITEMHEADER1 ih{items[i].h, offsets[i], OPC_QUALITY_GOOD, 0, FILETIME{7, 8}};
    std::memcpy(s.data() + sizeof gh + i * sizeof ih, &ih, sizeof ih);
  }
  return s;
}

// Makes a counted text: four length bytes, the UTF-16 units, then two zero bytes the length leaves
// out. u"hello" gives length 10 in 16 bytes. A claimBytes of 0 or more replaces the true length.
Bytes Text(const std::u16string &t, int claimBytes = -1) {
  uint32_t len = claimBytes < 0 ? uint32_t(2 * t.size()) : uint32_t(claimBytes);
  Bytes b(4);
  std::memcpy(b.data(), &len, 4);
  const BYTE *p = reinterpret_cast<const BYTE *>(t.data());
  b.insert(b.end(), p, p + 2 * t.size());
  b.push_back(0);
  b.push_back(0);
  return b;
}

struct Seen {
  OPCHANDLE h;
  VARTYPE vt;
  LONG num;
  std::u16string text;
};

int Read(const Bytes &s, std::vector<Seen> *seen) {
  return ReadDataTimeStream(s.data(), s.size(),
                            [&](OPCHANDLE h, WORD, const FILETIME &t, const VARIANT &v) {
                              // Build stamps each item with FILETIME{7, 8}, so a time taken from
                              // the wrong place shows here.
                              EXPECT_EQ(t.dwLowDateTime, 7u);
                              Seen x{h, v.vt, v.vt == VT_I4 ? v.lVal : 0, {}};
                              if (v.vt == VT_BSTR)
                                x.text = std::u16string(com::BstrView(v.bstrVal));
                              seen->push_back(x);
                            });
}

TEST(OpcDataStream, ReadsScalarsAndTexts) {
  std::vector<Seen> seen;
  // The values lie at 80, 96 and 128; the third is found only if its own offset is followed past
  // the 16 text bytes.
  const Bytes s =
      Build({{1, VT_I4, 42, {}}, {2, VT_BSTR, 0x1234, Text(u"hello")}, {3, VT_I4, -5, {}}});
  EXPECT_EQ(Read(s, &seen), 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].num, 42);
  EXPECT_EQ(seen[1].text, u"hello");
  EXPECT_EQ(seen[2].num, -5);
}

TEST(OpcDataStream, RefusesWhatLiesOutsideTheStream) {
  struct Case {
    const char *what;
    Bytes stream;
    // -1 when the whole stream is refused; otherwise the count of items passed on, a bad item
    // being skipped alone.
    int delivered;
  };
  Bytes countTooLarge = Build({{1, VT_I4, 1, {}}});
  // The low byte makes the count 255, whose headers would need 5100 bytes in a stream of 56.
  countTooLarge[4] = 0xFF;  // dwItemCount
  Bytes offsetPast = Build({{1, VT_I4, 1, {}}});
  // The + 4 skips the client handle; the offset goes from 40 to 240.
  offsetPast[sizeof(OPCGROUPHEADER) + 4] = 0xF0;  // dwValueOffset
  Bytes offsetIntoHeader = Build({{1, VT_I4, 1, {}}});
  offsetIntoHeader[sizeof(OPCGROUPHEADER) + 4] = 2;
  Bytes cutValue = Build({{1, VT_I4, 1, {}}});
  // Leaves 12 of the 16 value bytes while dwSize still says 56; the item is dropped, not the
  // stream.
  cutValue.resize(cutValue.size() - 4);
  const std::vector<Case> cases = {
      {"empty", {}, -1},
      {"shorter than the header", Bytes(10, 0), -1},
      {"more items than fit", countTooLarge, -1},
      {"value offset past the end", offsetPast, 0},
      {"value offset into the headers", offsetIntoHeader, 0},
      {"value cut short", cutValue, 0},
      {"text longer than the stream", Build({{1, VT_BSTR, 0, Text(u"ab", 4000)}}), 0},
      {"text of an odd byte count", Build({{1, VT_BSTR, 0, Text(u"ab", 3)}}), 0},
      {"text without its length", Build({{1, VT_BSTR, 0, {1, 2}}}), 0},
      {"an array", Build({{1, VT_ARRAY | VT_I2, 0, Bytes(64, 0)}}), 0},
      {"an interface", Build({{1, VT_UNKNOWN, 0x1234, {}}}), 0},
      {"a reference", Build({{1, VT_BYREF | VT_I4, 0x1234, {}}}), 0},
      {"a good item beside a bad one", Build({{1, VT_BSTR, 0, Text(u"x", 999)}, {2, VT_I4, 9, {}}}),
       1},
  };
  for (const Case &c : cases) {
    std::vector<Seen> seen;
    EXPECT_EQ(Read(c.stream, &seen), c.delivered) << c.what;
    EXPECT_EQ(seen.size(), c.delivered < 0 ? 0u : size_t(c.delivered)) << c.what;
  }
}

}  // namespace
