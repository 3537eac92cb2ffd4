/*
 * Exercises the module library at three levels: looking up I/O counts in ini files, cutting
 * substrings, and asking modules for their names over a serial line. The query tests share one
 * pattern: a fixture puts a simulated device behind a COM port and fills a block of words with the
 * port, address and time-out, and the library call reads its request from that block. The COM port
 * must be mapped to its device path and opened through the serial library before a query can
 * succeed. Outputs are often preset with junk, so that a result left unwritten shows up.
 */
#include "halio/halio.h"

#include <gtest/gtest.h>
#include <modbus/modbus-version.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comlyn/comlyn.h"
#include "modbus_peers.h"
#include "support/pty_pair.h"
#include "support/test_env.h"
#include "support/velk_sim.h"
#include "win32/comports.h"
#include "win32/time.h"

namespace {

// The null-argument test relies on this file holding an entry 5050 whose first count is 16.
const std::string kDb = std::string(QUOVIN_MODULEDB_DIR) + "/module.ini";

// A section whose key names fill the lookup's small probe buffer to exactly its size - 1.
TEST(HalioLookup, KeyNamesFillingTheProbeBufferAreRead) {
  testenv::TempDir d;
  const std::string ini = d.file("m.ini");
  FILE *f = std::fopen(ini.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // With their terminators the key names DI, Rev and DO take 3 + 4 + 3 = 10 bytes. Adding or
  // renaming a key changes that length and moves the test off the boundary it is meant to hit.
  std::fputs("[M1]\nDI=8\nRev=1\nDO=8\n", f);
  ASSERT_EQ(std::fclose(f), 0);
  uint16_t counts[6] = {9, 9, 9, 9, 9, 9};
  char text[HALIO_TEXT_SIZE] = "stale";
  int found = -1;
  EXPECT_EQ(Halio_LookupModule(counts, "M1", text, &found, ini.c_str()), 1);
  EXPECT_EQ(found, 1);
  // Rev is a key of the entry but feeds none of the six counts.
  EXPECT_EQ(std::vector<uint16_t>(counts, counts + 6), (std::vector<uint16_t>{8, 8, 0, 0, 0, 0}));
  EXPECT_STREQ(text, "");
}

// One lookup and its expected outcome. The found field is compared with both the return value and
// the out parameter, and a miss expects zero counts and an empty description.
struct LookupCase {
  const char *file;
  const char *model;
  int found;
  std::vector<uint16_t> counts;
  const char *description;
};

TEST(HalioLookup, ReadsTheSixCountsOfAnEntry) {
  const std::string dir = QUOVIN_MODULEDB_DIR;
  const LookupCase cases[] = {
      {"module.ini", "5050", 1, {16, 16, 0, 0, 0, 0}, "16 DI / 16 DO parallel module"},
      {"module.ini", "8040", 1, {8, 8, 0, 0, 0, 2}, "I/O unit with two expansion slots"},
      {"module.ini",
       "5493h",
       1,
       {0, 0, 8, 0, 0, 0},
       "Analog input card"},  // names compare without case
      {"module.ini", "RF6497", 1, {4, 4, 2, 0, 2, 0}, ""},
      {"module.ini", "_5456", 1, {0, 16, 0, 0, 0, 0}, "Relay output sub-module"},
      {"module.ini", "5456", 0, {0, 0, 0, 0, 0, 0}, ""},
      // Values that are not numbers 0-65535 count as 0; blanks around a value are dropped.
      {"module.ini", "BAD", 1, {0, 0, 0, 3, 0, 0}, ""},
      {"module_Kolbus.ini", "K-7051", 1, {16, 0, 0, 0, 0, 0}, "Kolbus 16 DI"},
      {"module_NX.ini", "NX-3444", 1, {4, 4, 4, 2, 0, 0}, "Ethernet I/O unit"},
      {"no-such-file.ini", "5050", 0, {0, 0, 0, 0, 0, 0}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.model);
    // The nines must be overwritten even on a miss: 5456 is absent from module.ini (only _5456 is
    // there), and six zeros are expected.
    uint16_t counts[6] = {9, 9, 9, 9, 9, 9};
    char text[HALIO_TEXT_SIZE] = "stale";
    int found = -1;
    EXPECT_EQ(Halio_LookupModule(counts, c.model, text, &found, (dir + "/" + c.file).c_str()),
              c.found);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(std::vector<uint16_t>(counts, counts + 6), c.counts);
    EXPECT_STREQ(text, c.description);
  }
}

TEST(HalioLookup, NullArgumentsAreRefused) {
  uint16_t counts[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(Halio_LookupModule(nullptr, "5050", nullptr, nullptr, kDb.c_str()), 0);
  EXPECT_EQ(Halio_LookupModule(counts, nullptr, nullptr, nullptr, kDb.c_str()), 0);
  // A null model is refused, yet the counts, preset to 1, come back cleared.
  EXPECT_EQ(std::vector<uint16_t>(counts, counts + 6), std::vector<uint16_t>(6, 0));
  EXPECT_EQ(Halio_LookupModule(counts, "5050", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Halio_LookupModule(counts, "5050", nullptr, nullptr, kDb.c_str()),
            1);  // text and found optional
  EXPECT_EQ(counts[0], 16);
}

// Positions count from zero: the source has 7 characters, so start 6 with length 5 yields just the
// last F, and start 7 yields an empty string. Negative starts or lengths also give an empty
// string.
TEST(HalioMid, CopiesAtMostLengthCharactersFromStart) {
  struct Case {
    const char *src;
    int start, length;
    const char *want;
  } cases[] = {
      {"!0100FF", 3, 2, "00"}, {"!0100FF", 5, 2, "FF"}, {"!0100FF", 6, 5, "F"},
      {"!0100FF", 7, 1, ""},   {"!0100FF", 40, 1, ""},  {"!0100FF", -1, 2, ""},
      {"!0100FF", 0, 0, ""},   {"!0100FF", 2, -3, ""},  {"", 0, 3, ""},
  };
  for (const auto &c : cases) {
    char out[16];
    // Leaves no zero byte in the buffer, so even an empty result has to be written by Halio_Mid.
    memset(out, 'x', sizeof out);
    Halio_Mid(c.src, c.start, c.length, out);
    EXPECT_STREQ(out, c.want) << c.src << " " << c.start << " " << c.length;
  }
}

// Module queries on COM3, served by the serial-module simulator.
class HalioQueryTest : public ::testing::Test {
 protected:
  void Start(const testenv::VelkSim::Options &o) {
    sim_ = std::make_unique<testenv::VelkSim>(dir_.path(), o);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_TRUE(SetComPortDevicePath(3, sim_->path()));
    ASSERT_EQ(Comlyn_OpenPort(3, 9600, 8, 0, 0), COMLYN_OK);
    // Word 6 is the COM port, word 9 the module address (1 goes out as 01), word 10 the time-out
    // in milliseconds and word 8 the checksum switch. Word 13 stays 0, which selects the
    // serial-module query; the Modbus fixture sets it to 1.
    block_[6] = 3;
    block_[9] = 1;
    block_[10] = 300;
    block_[8] = o.checksum ? 1 : 0;
  }
  // GoogleTest runs this before the members are destroyed, so the port is closed while the
  // simulator still exists.
  void TearDown() override { Comlyn_ClosePort(3); }

  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  std::unique_ptr<testenv::VelkSim> sim_;
  uint16_t block_[HALIO_BLOCK_WORDS] = {};
};

TEST_F(HalioQueryTest, ModuleNameWithAndWithoutChecksum) {
  for (bool checksum : {false, true}) {
    SCOPED_TRACE(checksum);
    Start(
        {.checksum = checksum, .modules = {"01 dio name=5050"}, .name = checksum ? "cs" : "plain"});
    char name[HALIO_NAME_SIZE];
    EXPECT_EQ(Halio_ReadModuleName(block_, name), HALIO_OK);
    // The name comes without the leading !01 and, in checksum mode, without the two trailing
    // digits.
    EXPECT_STREQ(name, "5050");
    auto rx = sim_->Received();
    ASSERT_FALSE(rx.empty());
    // The checksum is the low byte of the character sum: 0x24 + 0x30 + 0x31 + 0x4D = 0xD2.
    EXPECT_EQ(rx.back(), checksum ? "$01MD2\\r" : "$01M\\r");
    // The next pass calls Start again on the same port, so the port is closed first and then its
    // simulator removed.
    Comlyn_ClosePort(3);
    sim_.reset();
  }
}

TEST_F(HalioQueryTest, RepliesThatAreNotANameAreRefused) {
  Start(
      {.script =
           "once $01M => reply !025050\n"                                  // another address
           "once $01M => reply !0\n"                                       // too short
           "once $01M => raw !01AB\\x01C\\r\n"                             // not printable
           "once $01M => long 40 A\n"                                      // '!' missing
           "once $01M => reply !01\n"                                      // empty name
           "once $01M => reply !01ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n"  // longer than the buffer
           "once $01M => silent\n"});
  // Entries pair by position with the script's once rules, one query per rule, so a rule added
  // there needs a status here at the same place.
  const uint16_t want[] = {HALIO_BAD_REPLY, HALIO_BAD_REPLY, HALIO_BAD_REPLY, HALIO_BAD_REPLY,
                           HALIO_BAD_REPLY, HALIO_BAD_REPLY, COMLYN_TIMEOUT};
  for (uint16_t w : want) {
    char name[HALIO_NAME_SIZE] = "stale";
    EXPECT_EQ(Halio_ReadModuleName(block_, name), w);
    EXPECT_STREQ(name, "");
  }
}

TEST_F(HalioQueryTest, BadBlocksSendNothing) {
  Start({.addresses = {"01"}});
  char name[HALIO_NAME_SIZE];
  uint16_t b[HALIO_BLOCK_WORDS];
  const struct {
    int word;
    uint16_t value;
  } bad[] = {{6, 0}, {6, 256}, {9, 256}, {13, 2}};
  for (auto c : bad) {
    // A fresh copy each round keeps a single word wrong, so the refusal can be put down to that
    // word.
    memcpy(b, block_, sizeof b);
    b[c.word] = c.value;
    EXPECT_EQ(Halio_ReadModuleName(b, name), HALIO_BAD_ARGUMENT) << c.word;
  }
  memcpy(b, block_, sizeof b);
  // Word 11 is the slot number, which only the slot query is tested with here.
  b[11] = 16;
  EXPECT_EQ(Halio_ReadSlotModuleName(b, name), HALIO_BAD_ARGUMENT);
  EXPECT_EQ(Halio_ReadModuleName(nullptr, name), HALIO_BAD_ARGUMENT);
  EXPECT_TRUE(sim_->Received().empty());
}

TEST_F(HalioQueryTest, ExpansionInfoAndSlotNames) {
  Start({.script = "$01EI => reply !010F3\n"
                   "$01S0M => reply !018057\n"
                   "$01S2M => reply !018042\n"
                   "$02EI => reply !02G1\n"});
  uint8_t info[HALIO_INFO_SIZE];
  ASSERT_EQ(Halio_ReadExpansionInfo(block_, info), HALIO_OK);
  // After the address, the reply has one hexadecimal digit per slot: 0F3 means code 0 in slot 0,
  // an empty slot 1 and code 3 in slot 2. The buffer holds this text first and the decoded codes
  // from a fixed offset.
  EXPECT_STREQ(reinterpret_cast<char *>(info), "0F3");
  uint32_t codes[HALIO_MAX_EXPANSION_SLOTS];
  memcpy(codes, info + HALIO_INFO_CODES_OFFSET, sizeof codes);
  EXPECT_EQ(codes[0], 0u);
  EXPECT_EQ(codes[1], uint32_t(HALIO_EMPTY_SLOT));
  EXPECT_EQ(codes[2], 3u);
  // The reply names three slots; the entry after them is filled in as empty.
  EXPECT_EQ(codes[3], uint32_t(HALIO_EMPTY_SLOT));
  EXPECT_EQ(block_[5], 3);  // the slot count was unknown

  char name[HALIO_NAME_SIZE];
  block_[11] = 0;
  EXPECT_EQ(Halio_ReadSlotModuleName(block_, name), HALIO_OK);
  EXPECT_STREQ(name, "8057");
  block_[11] = 2;
  EXPECT_EQ(Halio_ReadSlotModuleName(block_, name), HALIO_OK);
  EXPECT_STREQ(name, "8042");

  block_[9] = 2;
  block_[5] = 0;
  // G is not a hexadecimal digit, so the reply is refused. The first code was 0 after the earlier
  // query, so finding it empty shows that the failure rewrote the codes, while the slot count in
  // word 5 stays 0.
  EXPECT_EQ(Halio_ReadExpansionInfo(block_, info), HALIO_BAD_REPLY);
  memcpy(codes, info + HALIO_INFO_CODES_OFFSET, sizeof codes);
  EXPECT_EQ(codes[0], uint32_t(HALIO_EMPTY_SLOT));
  EXPECT_EQ(block_[5], 0);
}

// Modbus RTU probe against a libmodbus slave (unit 5) on COM4.
class HalioModbusProbe : public ::testing::Test {
 protected:
  // The slave listens on one end of the pty pair and COM4 is mapped to the other. The port is left
  // closed here because the first test needs to see the status for an unopened port.
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    ASSERT_TRUE(server_.StartRtu(pty_.b(), 5, 19200));
    ASSERT_TRUE(SetComPortDevicePath(4, pty_.a()));
    block_[6] = 4;
    block_[9] = 5;
    block_[10] = 500;
    block_[13] = 1;
  }
  void TearDown() override {
    Comlyn_ClosePort(4);
    server_.Stop();
  }

  testenv::ScopedRegistry registry_;
  testenv::TempDir dir_;
  // Built from the path of dir_, so it must be declared after it.
  testenv::PtyPair pty_{dir_.path()};
  peers::LibmodbusServer server_;
  uint16_t block_[HALIO_BLOCK_WORDS] = {};
};

// libmodbus answers "report server ID" with its own text.
TEST_F(HalioModbusProbe, ReportServerIdOfALibmodbusSlave) {
  char name[HALIO_NAME_SIZE];
  EXPECT_EQ(Halio_ReadModuleName(block_, name), HALIO_NOT_OPEN);  // the port must be open

  ASSERT_EQ(Comlyn_OpenPort(4, 19200, 8, 0, 0), COMLYN_OK);
  EXPECT_EQ(Halio_ReadModuleName(block_, name), HALIO_OK);
  // The expected text uses the version from the libmodbus header, so it follows the library the
  // test is built with.
  EXPECT_EQ(std::string(name), std::string("LMB") + LIBMODBUS_VERSION_STRING);

  block_[9] = 6;  // nobody answers another unit
  block_[10] = 150;
  EXPECT_EQ(Halio_ReadModuleName(block_, name), COMLYN_TIMEOUT);
  EXPECT_STREQ(name, "");
}

// The probe's time-out runs on the process clock, so a long one ends when the clock says so.
TEST_F(HalioModbusProbe, TimeOutFollowsTheClock) {
  ASSERT_EQ(Comlyn_OpenPort(4, 19200, 8, 0, 0), COMLYN_OK);
  block_[9] = 6;  // nobody answers this unit
  block_[10] = 60000;
  TestClock clock;
  char name[HALIO_NAME_SIZE] = "stale";
  uint16_t status = 0;
  std::thread probe([&] { status = Halio_ReadModuleName(block_, name); });
  // The clock may move only once the probe is waiting on it; moved earlier, the 60000 ms could be
  // counted from the new time and never run out. This is an EXPECT because an early return would
  // destroy a joinable thread, which terminates the process.
  EXPECT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(60000);
  // The join must come before status and name are read, since the probe thread writes both.
  probe.join();
  EXPECT_EQ(status, COMLYN_TIMEOUT);
  EXPECT_STREQ(name, "");
}

}  // namespace
