#pragma once

// Instruction bytes of the dongle's command frames (byte 9), as tests name them.

#include <cstdint>

namespace sim::ins
{

constexpr uint8_t kEnrollStep = 0x70; // also a rename
constexpr uint8_t kMatch = 0x71;
constexpr uint8_t kDelete = 0x72;
constexpr uint8_t kSensorInfo = 0x73;
constexpr uint8_t kTableRead = 0x74;
constexpr uint8_t kTouchPoll = 0x75;
constexpr uint8_t kReset = 0x78;
constexpr uint8_t kCancelEnroll = 0x79;

} // namespace sim::ins
