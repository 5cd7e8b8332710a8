#pragma once

// Helpers shared by the sensor link tests: reply frames as the dongle would
// send them and a way to put the enrolled-finger table into a known state.

#include "frame_codec.h"
#include "frame_exchange.h"
#include "sensor_commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace sensor_test
{

using Bytes = std::array<uint8_t, FRAME_SIZE>;

inline void putField(Bytes &frame, size_t offset, const std::array<uint8_t, 4> &bytes)
{
    std::memcpy(frame.data() + offset, bytes.data(), bytes.size());
}

inline std::array<uint8_t, 4> le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A reply frame with header 52 01 10 33, the given length field and status bytes.
inline Bytes reply(uint32_t length, std::array<uint8_t, 4> status = {0x00, 0x90, 0x00, 0x00})
{
    Bytes frame{};
    putField(frame, 0, {0x52, 0x01, 0x10, 0x33});
    putField(frame, 4, le32(length));
    putField(frame, 8, status);
    return frame;
}

// Decodes `frame` as the reply to instruction `ins`.
inline void decodeAs(uint8_t ins, const Bytes &frame)
{
    g_cIns = static_cast<char>(ins);
    decode_reply_frame(frame.data(), FRAME_SIZE);
}

// Fills the enrolled-finger table directly, as a 0x74 reply would.
inline void setTable(const std::vector<std::pair<int, std::string>> &entries)
{
    std::memset(g_enrolled_finger_ids, 0, sizeof(g_enrolled_finger_ids));
    std::memset(g_enrolled_finger_names, 0, sizeof(g_enrolled_finger_names));
    g_enrolled_cnt = static_cast<int32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        g_enrolled_finger_ids[i] = static_cast<uint8_t>(entries[i].first);
        std::memcpy(g_enrolled_finger_names[i], entries[i].second.data(),
                    std::min<size_t>(entries[i].second.size(), NAME_FIELD_SIZE));
    }
}

// Whether a captured log holds `text` as (the end of) one line.
inline testing::AssertionResult logHas(const std::string &log, const std::string &text)
{
    if (log.find(text) != std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "missing \"" << text << "\" in:\n" << log;
}

inline bool allZero(const void *data, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

} // namespace sensor_test
