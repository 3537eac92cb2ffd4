// Registers the card emulator kinds of the simulated backplane.
#include "q5462_emulator.h"
#include "q5493_emulator.h"
#include "q5936_emulator.h"

namespace tarnsim {
namespace {

// Each factory checks a slot's parameters before building its emulator and returns null for a
// setting it does not accept.
struct CardRegistrar {
  CardRegistrar() {
    RegisterEmulatorKind("5493", [](const EmulatorParams &p) -> std::shared_ptr<SlotEmulator> {
      // Without this check id=256 would become 0 in the constructor's uint8_t cast.
      if (!ParamsAccepted(p, {{"id", 0, 255}, {"jumper", 0, 1}, {"firmware", 0, 31}}, true))
        return nullptr;
      return std::make_shared<Q5493Emulator>(p);
    });
    RegisterEmulatorKind("5936", [](const EmulatorParams &p) -> std::shared_ptr<SlotEmulator> {
      // False refuses eepromN keys, as this emulator has no EEPROM model.
      if (!ParamsAccepted(p, {{"id", 0, 255}}, false)) return nullptr;
      return std::make_shared<Q5936Emulator>(p);
    });
    RegisterEmulatorKind("5462", [](const EmulatorParams &p) -> std::shared_ptr<SlotEmulator> {
      if (!ParamsAccepted(p, {}, true)) return nullptr;
      return std::make_shared<Q5462Emulator>(p);
    });
  }
};
// Constructing this object during static initialisation does the registering; no other code names
// it.
const CardRegistrar g_registrar;

}  // namespace
}  // namespace tarnsim
