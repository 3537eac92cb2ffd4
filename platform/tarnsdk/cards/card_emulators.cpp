// Registers the card emulator kinds of the simulated backplane.
#include "q5462_emulator.h"
#include "q5493_emulator.h"
#include "q5936_emulator.h"

namespace tarnsim {
namespace {

struct CardRegistrar {
  CardRegistrar() {
    RegisterEmulatorKind("5493", [](const EmulatorParams &p) { return std::make_shared<Q5493Emulator>(p); });
    RegisterEmulatorKind("5936", [](const EmulatorParams &p) { return std::make_shared<Q5936Emulator>(p); });
    RegisterEmulatorKind("5462", [](const EmulatorParams &p) { return std::make_shared<Q5462Emulator>(p); });
  }
};
const CardRegistrar g_registrar;

}  // namespace
}  // namespace tarnsim
