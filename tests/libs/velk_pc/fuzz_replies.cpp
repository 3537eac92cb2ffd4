// Fuzz entry point: any reply text, for every export with a choice of counts, slot, format
// and checksum mode. The first three bytes choose; the rest is what the module answered.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fake_comlyn.h"
#include "velk_pc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  // Values 0 to 14 pick a case below and 15 falls to the default.
  const uint8_t which = data[0] % 16;
  const int16_t count = static_cast<int16_t>(data[1] % 34);  // 0-33: 33 is refused
  // Bit 4 turns the slot on and the low four bits, modulo 10, give it. Those bits overlap with the
  // checksum and format choices: 0x13 means slot 3, checksum on and format 2.
  const int16_t slot = (data[2] & 0x10) ? static_cast<int16_t>(data[2] & 0x0F) % 10 : -1;
  const uint32_t checksum = data[2] & 1;
  const int16_t format = (data[2] & 2) ? 2 : 0;
  // Taken from the same byte as count, so the channel can lie inside or beyond it: 40 gives count
  // 6 and channel 5, 255 gives count 17 and channel 31.
  const int16_t channel = static_cast<int16_t>(data[1] >> 3);
  fakecomlyn::Reset();
  fakecomlyn::ScriptRaw(std::string(reinterpret_cast<const char *>(data + 3), size - 3));

  uint32_t u1 = 0, u2 = 0;
  int32_t i = 0;
  // The arrays have exactly the maximum size, so a sanitizer build catches a write past it.
  float f = 0, fa[VELK_AI_MAX_CHANNELS];
  uint16_t h = 0, ha[VELK_AI_MAX_CHANNELS];
  uint8_t b1[VELK_MAX_COUNT], b2[VELK_MAX_COUNT];
  const int16_t other = static_cast<int16_t>((data[2] >> 5) * 4);  // 0-28
  switch (which) {
    case 0:
      VELK_Write_DO(1, 1, slot, count, 0x12345678, checksum, 10);
      break;
    case 1:
      VELK_Write_DO_Bit(1, 1, slot, channel, count, 1, checksum, 10);
      break;
    case 2:
      VELK_Read_DI_Counter(1, 1, slot, channel, count, checksum, 10, &u1);
      break;
    case 3:
      VELK_Clear_DI_Counter(1, 1, slot, channel, count, checksum, 10);
      break;
    case 4:
      VELK_Read_Counter(1, 1, slot, channel, checksum, 10, &u1);
      break;
    case 5:
      VELK_Clear_Counter(1, 1, slot, channel, checksum, 10);
      break;
    case 6:
      VELK_Read_Overflow(1, 1, slot, channel, checksum, 10, &i);
      break;
    // Cases 7 and 8 swap the two counts, so the refused 33 reaches the inputs as well as the
    // outputs.
    case 7:
      VELK_Read_DIO(1, 1, slot, count, other, checksum, 10, &u1, &u2, b1, b2);
      break;
    case 8:
      VELK_Read_DIO(1, 1, slot, other, count, checksum, 10, &u1, &u2, b1, b2);
      break;
    case 9:
      VELK_Read_DIO_Latch(1, 1, slot, count, other, 1, checksum, 10, &u1, &u2, b1, b2);
      break;
    case 10:
      VELK_Read_DIO_Latch(1, 1, slot, other, count, 1, checksum, 10, &u1, &u2, b1, b2);
      break;
    case 11:
      VELK_Read_AI(1, 1, slot, channel, count, checksum, 10, format, &f, &h);
      break;
    case 12:
      VELK_Read_AI_ALL(1, 1, slot, checksum, 10, format, fa, ha);
      break;
    case 13:
      VELK_Read_AO(1, 1, slot, channel, count, checksum, 10, &f);
      break;
    case 14:
      // data[1] spreads the value from -100.5 to 154.5, so both signs are tried.
      VELK_Write_AO(1, 1, slot, channel, count, static_cast<float>(data[1]) - 100.5f, checksum, 10);
      break;
    default:
      VELK_Clear_DIO_Latch(1, 1, slot, checksum, 10);
      break;
  }
  return 0;
}
