#pragma once

#include <atomic>

// True while the verification worker's run still heeds g_bMatching; the run
// clears it before it reports its result or ends. A Verify that finds it set
// can hand its request to the running worker.
extern std::atomic<bool> g_bMatchRunListening;
