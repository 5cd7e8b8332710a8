#pragma once

#include <chrono>

// How long a request waits for a worker to let go of the sensor link after it
// was asked to stop: the 0.5 s stop handshake plus one exchange whose two
// transfers both run into their 5 s timeouts, plus margin.
constexpr std::chrono::milliseconds kWorkerReleaseWait{11500};
