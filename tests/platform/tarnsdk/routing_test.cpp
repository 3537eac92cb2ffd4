// COM1 routed to backplane slots: a serial-bus card answers on COM1 once routed to its slot,
// the external bus answers with routing -1. The backplane comes from $QUOVIN_BACKPLANE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "comlyn/comlyn.h"
#include "support/test_env.h"
#include "support/velk_sim.h"
#include "tarnsdk/tarnsdk.h"
#include "tarnsdk/tarnsdk_sim.h"
#include "win32/comports.h"

namespace {

// Set before main, so before the library's first use reads it.
const int g_backplaneEnv =
    setenv("QUOVIN_BACKPLANE", QUOVIN_TARNSDK_TESTDATA "/backplane_example.txt", 1);

TEST(BackplaneSetting, FileNamedByTheEnvironmentIsLoadedAtFirstUse) {
  // No LoadBackplaneFile call in this process: the example file came from $QUOVIN_BACKPLANE.
  char name[20];
  EXPECT_EQ(TarnSDK_GetSlotModule(1, name), 1);
  EXPECT_STREQ(name, "5050 DIO");
  EXPECT_EQ(TarnSDK_GetSlotModule(3, name), 255);
  EXPECT_STREQ(name, "5090 SERIAL");
}

TEST(ComRouting, CommandsOnCom1ReachTheRoutedCard) {
  testenv::ScopedRegistry registry;
  testenv::TempDir dir;
  testenv::VelkSim bus(dir.path(), {.modules = {"01 dio name=5050BUS"}, .name = "bus"});
  testenv::VelkSim card(dir.path(), {.modules = {"01 dio name=5090CARD"}, .name = "card"});
  ASSERT_TRUE(bus.ok()) << bus.error();
  ASSERT_TRUE(card.ok()) << card.error();
  tarnsim::ResetBackplane();
  tarnsim::InstallSlot(3, tarnsim::MakeSerialBusCard("5090 SERIAL", card.path()));
  tarnsim::InstallSlot(2, tarnsim::MakeParallelModule("5050 DIO", 1, 8, 8));
  ASSERT_TRUE(SetComPortDevicePath(1, bus.path()));
  ASSERT_EQ(Comlyn_OpenPort(1, 9600, 8, 0, 0), COMLYN_OK);

  struct Step {
    int route;
    uint16_t status;
    const char *reply;
  } steps[] = {
      {-1, COMLYN_OK, "!015050BUS"}, {3, COMLYN_OK, "!015090CARD"}, {3, COMLYN_OK, "!015090CARD"},
      {-1, COMLYN_OK, "!015050BUS"}, {2, COMLYN_TIMEOUT, ""},       {5, COMLYN_TIMEOUT, ""},
      {3, COMLYN_OK, "!015090CARD"},
  };
  std::vector<int> routes;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.route);
    TarnSDK_RouteComToSlot(s.route);
    routes.push_back(s.route);
    char reply[1024];
    EXPECT_EQ(Comlyn_SendCommand(1, "$01M", reply, s.status == COMLYN_OK ? 1000 : 100, 0, nullptr),
              s.status);
    EXPECT_STREQ(reply, s.reply);
  }
  EXPECT_EQ(tarnsim::RoutingHistory(), routes);
  EXPECT_EQ(bus.Received().size(), 2u);
  EXPECT_EQ(card.Received().size(), 3u);

  // Resetting the backplane takes COM1 back to its own line.
  TarnSDK_RouteComToSlot(3);
  tarnsim::ResetBackplane();
  char reply[1024];
  EXPECT_EQ(Comlyn_SendCommand(1, "$01M", reply, 1000, 0, nullptr), COMLYN_OK);
  EXPECT_STREQ(reply, "!015050BUS");
  Comlyn_ClosePort(1);
}

}  // namespace
