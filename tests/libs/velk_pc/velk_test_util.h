// Shared pieces of the command-library tests: an output record prefilled with sentinels, so
// a test sees every output that a call wrote and every one it left alone.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "velk_pc.h"

namespace velktest {

constexpr uint32_t kU = 0xDEADBEEFu;
constexpr int32_t kI = -7777;
constexpr float kF = -12345.5f;
constexpr uint16_t kH = 0xBEEF;
constexpr uint8_t kB = 0xEE;
constexpr size_t kArr = VELK_AI_MAX_CHANNELS + 1;  // one spare entry that must stay untouched

struct Out {
  uint32_t u1 = kU, u2 = kU;
  int32_t i = kI;
  float f = kF;
  uint16_t h = kH;
  std::array<uint8_t, kArr> b1, b2;
  std::array<float, kArr> fa;
  std::array<uint16_t, kArr> ha;
  Out() {
    b1.fill(kB);
    b2.fill(kB);
    fa.fill(kF);
    ha.fill(kH);
  }
};

inline void ExpectSame(const Out &want, const Out &got, const std::string &where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(want.u1, got.u1);
  EXPECT_EQ(want.u2, got.u2);
  EXPECT_EQ(want.i, got.i);
  EXPECT_EQ(want.f, got.f);
  EXPECT_EQ(want.h, got.h);
  for (size_t k = 0; k < kArr; ++k) {
    EXPECT_EQ(want.b1[k], got.b1[k]) << "b1[" << k << "]";
    EXPECT_EQ(want.b2[k], got.b2[k]) << "b2[" << k << "]";
    EXPECT_EQ(want.fa[k], got.fa[k]) << "fa[" << k << "]";
    EXPECT_EQ(want.ha[k], got.ha[k]) << "ha[" << k << "]";
  }
}

// Bits 0..count-1 of value as bytes.
template <size_t N>
void SetBits(std::array<uint8_t, N> &bits, uint32_t value, int count) {
  for (int k = 0; k < count; ++k) bits[k] = (value >> k) & 1u;
}

// The exchange settings a call is made with.
struct Exch {
  uint32_t checksum = 0;
  uint32_t timeout = 100;
};

using Call = std::function<uint32_t(const Exch &, Out &)>;

}  // namespace velktest
