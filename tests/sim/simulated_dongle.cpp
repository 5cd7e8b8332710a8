// placeholder: replaced by the simulated dongle
#include "simulated_dongle.h"
namespace sim {
struct SimulatedDongle::Impl {};
SimulatedDongle::SimulatedDongle() : d(new Impl) {}
SimulatedDongle::~SimulatedDongle() = default;
std::string SimulatedDongle::umockdevDir() const { return {}; }
}
