#pragma once

#include <atomic>

// True while an enrollment may go on; written on the main thread, read by the
// enrollment worker.
extern std::atomic<bool> g_bEnrolling;
