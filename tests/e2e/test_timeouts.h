#pragma once

#include <chrono>
#include <cstdlib>

// Every timeout of the end-to-end tests in one place, scaled by
// VFP_TIMEOUT_SCALE (set under emulation or sanitizers).
namespace timeouts
{

inline double scale()
{
    const char *s = std::getenv("VFP_TIMEOUT_SCALE");
    const double v = s ? std::atof(s) : 1.0;
    return v > 0 ? v : 1.0;
}

inline std::chrono::milliseconds scaled(int ms)
{
    return std::chrono::milliseconds(static_cast<int>(ms * scale()));
}

const auto kStart = scaled(10000);  // service owns its name
const auto kCall = scaled(30000);   // one bus call, dongle work included
const auto kSignal = scaled(20000); // a status signal after the action causing it
const auto kQuiet = scaled(1500);   // no further signal within this span
const auto kStop = scaled(5000);    // a process ends after SIGTERM

} // namespace timeouts
