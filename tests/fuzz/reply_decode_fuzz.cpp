// Feeds arbitrary replies to the reply decoding. The first input byte is the
// instruction the reply answers; the rest is what arrived of the reply, in a
// zero-filled frame as the exchange provides it.
#include "frame_codec.h"
#include "frame_exchange.h"
#include "sensor_commands.h"

#include <algorithm>
#include <array>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    g_cIns = static_cast<char>(data[0]);
    std::array<uint8_t, FRAME_SIZE> reply{};
    const size_t arrived = std::min(size - 1, reply.size());
    std::memcpy(reply.data(), data + 1, arrived);
    decode_reply_frame(reply.data(), static_cast<int>(arrived));
    // The table must stay within its ten slots whatever the reply said.
    if (g_enrolled_cnt < 0 || g_enrolled_cnt > MAX_ENROLLED) {
        __builtin_trap();
    }
    return 0;
}
