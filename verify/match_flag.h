#pragma once

#include <atomic>
#include <cstdint>

// 0 idle or stop acknowledged, 1 verification requested, 2 stop requested.
extern std::atomic<int32_t> g_bMatching;
