// The yardsticks the service is compared with: a bare libusb client's cost
// per exchange through the simulated dongle, and a bus service that does
// nothing.

#include "bench_fixture.h"
#include "bench_options.h"
#include "bus_names.h"

#include <algorithm>

namespace bench
{

// The simulator's own cost: a separate libusb client preloaded like the
// service runs exchanges without pauses.
TEST_F(Bench, SimulatorCost)
{
    ProbeFigures probe;
    if (runExchangeProbe(std::max(5, options().runs), &probe)) {
        figures().simOpenCloseMs = probe.openCloseMs;
        figures().simExchangeMs = probe.exchangeMs;
        figures().simExchangeCpuMs = probe.exchangeCpuMs;
    }
}

class BenchBare : public BenchWithoutService
{
protected:
    void SetUp() override
    {
        BenchWithoutService::SetUp();
        if (!HasFatalFailure() && !IsSkipped() && !qgetenv("VFP_SERVICE_EMULATOR").isEmpty()) {
            GTEST_SKIP() << "no bare service for the emulated build";
        }
    }
};

// The memory of a bus service that does nothing, started the same way; only
// for the native build (the probe is a host program).
TEST_F(BenchBare, PlatformShareOfMemory)
{
    startBareService();
    if (HasFatalFailure()) {
        return;
    }
    idle(milliseconds(1000));
    figures().memory.emplace_back("bare QtCore/QtDBus service for comparison (not the service)",
                                  memory(pid()));
}

// Its start until the name is owned, as for the service; with --peer also its
// CPU while idle, the yardstick of the service's.
TEST_F(BenchBare, StartAndIdleCpu)
{
    for (int i = 0; i < options().runs; ++i) {
        const Mark m = mark();
        startBareService();
        if (HasFatalFailure()) {
            return;
        }
        Clock::time_point owned;
        if (!awaitNameOwned(m, e2e::kService, &owned)) {
            return;
        }
        figures().bareStartMs.push_back(ms(owned - m.at));
        if (i + 1 < options().runs) {
            killService();
        }
    }
    if (options().peer) {
        idle(milliseconds(1000));
        figures().peer.bareIdleCpu =
            cpuOver("bare service idle", milliseconds(options().cpuWindowSeconds * 1000));
    }
}

} // namespace bench
