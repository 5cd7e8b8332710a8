/*
 * Turns instructions into 512-byte command frames and turns reply frames into the shared sensor
 * variables. command_params picks p1, p2 and the payload from g_nSelFid and g_szRenameBuffer, and
 * build_command_frame lays them out. decode_reply_frame composes the header, length and status,
 * then dispatches on g_cIns to that instruction's decoder, which fills the chip info, the
 * enrolled-finger table, the touch flag or the matched name. g_cIns must still name the
 * instruction whose reply is being decoded.
 */
#include "frame_codec.h"

#include "frame_exchange.h"
#include "sensor_commands.h"
#include "tavik_log.h"

#include <algorithm>
#include <cstring>

namespace
{

// Bytes 0 to 3 of every command; bytes 12 to 15 take the trailer.
constexpr uint8_t COMMAND_HEADER[4] = {0x53, 0x01, 0x10, 0x33};
constexpr uint8_t COMMAND_TRAILER[4] = {0x01, 0x00, 0x01, 0x00};
constexpr size_t REPLY_LENGTH_OFFSET = 4;
constexpr size_t REPLY_STATUS_OFFSET = 8;
constexpr size_t SENSOR_INFO_OFFSET = FRAME_HEADER_SIZE;
// The matched name's 32 bytes sit at reply bytes 18 to 49, two bytes past the header.
constexpr size_t MATCH_NAME_OFFSET = 18;

void put_le32(uint8_t *dst, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        dst[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Bytes are unsigned, so the result is 0 to 65535 and never negative.
int32_t get_le16(const uint8_t *src)
{
    return src[0] | (src[1] << 8);
}

// g_cIns is a plain char; the cast makes the switch compare it against the uint8_t instruction
// values.
uint8_t current_ins()
{
    return static_cast<uint8_t>(g_cIns);
}

// Only logs. The reply bytes 52 01 10 33 compose to REPLY_HEADER_OK, because the fourth byte lands
// at bit 32.
void log_classification(int64_t header)
{
    if (header != REPLY_HEADER_OK) {
        TAVIK_WRN("read_msg_cb data is wrong.\n");
        return;
    }
    const bool enroll = current_ins() == INS_FPC_ENROLL;
    if (g_llStatus == SW_SUCCESS) {
        TAVIK_DBG("read_msg_cb data is right.\n");
    } else if (enroll && g_llStatus == SW_UPDATE_TEMPLATE) {
        TAVIK_DBG("read_msg_cb data is right for update template.\n");
    } else if (enroll && g_llStatus == SW_FINGER_TOUCH) {
        TAVIK_DBG("read_msg_cb data is right for finger touch.\n");
    }
}

void decode_sensor_info(const uint8_t *reply)
{
    TAVIK_DBG("read_msg_cb INS_FPC_GET_SENSOR_INFO.\n");
    const uint8_t *info = reply + SENSOR_INFO_OFFSET;
    g_fp_chip_id = get_le16(info);
    g_sensor_max_fig_cnt = get_le16(info + 2);
    g_sensor_max_enroll_count = get_le16(info + 4);
    TAVIK_DBG("read_msg_cb nFpChipId=0x%x nMaxFigCount=0x%x nEnrollMaxCount=0x%x.\n", g_fp_chip_id,
              g_sensor_max_fig_cnt, g_sensor_max_enroll_count);
}

// Entries beyond the tenth are dropped: the table has ten slots, and ten
// entries end at byte 345, well inside the frame.
void decode_enroll_ids(const uint8_t *reply, int64_t length)
{
    TAVIK_DBG("read_msg_cb INS_FPC_GET_ENROLL_IDS.\n");
    // Clearing both arrays first means slots past the new count hold zeros, not names from an
    // earlier reply.
    std::memset(g_enrolled_finger_ids, 0, sizeof(g_enrolled_finger_ids));
    std::memset(g_enrolled_finger_names, 0, sizeof(g_enrolled_finger_names));
    // The count comes from the reply's length field, 33 bytes per entry. A length of 99 gives 3
    // entries and 400 gives 12, which is clamped to 10.
    g_enrolled_cnt = static_cast<int32_t>(
        std::min<int64_t>(length / ENROLL_ENTRY_SIZE, static_cast<int64_t>(MAX_ENROLLED)));
    TAVIK_DBG("read_msg_cb g_enrolled_cnt=%d.\n", g_enrolled_cnt);
    for (int i = 0; i < g_enrolled_cnt; ++i) {
        // Each entry is one finger-id byte followed by a 32-byte name; entry 2 starts at 16 + 66 =
        // 82.
        const uint8_t *entry = reply + FRAME_HEADER_SIZE + ENROLL_ENTRY_SIZE * i;
        g_enrolled_finger_ids[i] = entry[0];
        std::memcpy(g_enrolled_finger_names[i], entry + 1, NAME_FIELD_SIZE);
        printData(entry + 1, NAME_FIELD_SIZE);
        TAVIK_DBG("read_msg_cb i=%d fid=%d fpName=%.32s.\n", i, g_enrolled_finger_ids[i],
                  g_enrolled_finger_names[i]);
    }
}

void decode_touch()
{
    // Only SW_FINGER_TOUCH sets it; success, SW_TOUCH_AGAIN or a missing reply (status 0) all give
    // false.
    g_bTouched = g_llStatus == SW_FINGER_TOUCH;
}

void decode_match(const uint8_t *reply)
{
    // Cleared before the status check, so any non-success reply leaves the match false and the
    // name buffer untouched.
    g_bMatchStatus = false;
    if (g_llStatus != SW_SUCCESS) {
        return;
    }
    std::memcpy(s_match_pass_name, reply + MATCH_NAME_OFFSET, NAME_FIELD_SIZE);
    printData(reinterpret_cast<const unsigned char *>(s_match_pass_name), NAME_FIELD_SIZE);
    g_bMatchStatus = true;
}

void decode_payload(const uint8_t *reply, int64_t length)
{
    switch (current_ins()) {
    case INS_FPC_RESET_SENSOR:
        TAVIK_DBG("read_msg_cb INS_FPC_RESET_SENSOR.\n");
        break;
    case INS_FPC_GET_SENSOR_INFO:
        decode_sensor_info(reply);
        break;
    case INS_FPC_GET_ENROLL_IDS:
        decode_enroll_ids(reply, length);
        break;
    case INS_FPC_IS_TOUCHED:
        decode_touch();
        break;
    case INS_FPC_MATCH:
        decode_match(reply);
        break;
    default: // enroll, delete, cancel and unknown instructions carry no payload
        break;
    }
}

} // namespace

CommandParams command_params(uint8_t ins)
{
    // Only the low byte of g_nSelFid reaches the frame, so 258 is sent as 2.
    const auto selected = static_cast<uint8_t>(g_nSelFid & 0xff);
    switch (ins) {
    case INS_FPC_GET_ENROLL_IDS:
        return {1, 0, nullptr, 0, false};
    case INS_FPC_ENROLL:
        return {selected, 2, reinterpret_cast<const uint8_t *>(g_szRenameBuffer),
                ENROLL_PAYLOAD_SIZE, true};
    case INS_FPC_DELETE_FINGER:
    case INS_FPC_CANCEL_ENROLL:
        return {selected, 2, nullptr, 0, true};
    case INS_FPC_MATCH:
    case INS_FPC_IS_TOUCHED:
        return {0, 2, nullptr, 0, false};
    default:
        return {0, 0, nullptr, 0, false};
    }
}

void build_command_frame(uint8_t *frame, uint8_t ins, uint8_t p1, uint8_t p2,
                         const uint8_t *payload, uint32_t len)
{
    // A null payload sends length 0 whatever len says; otherwise the payload is cut to 496 bytes
    // so it ends at byte 511.
    const uint32_t size = payload ? std::min<uint32_t>(len, FRAME_MAX_PAYLOAD) : 0;
    std::memset(frame, 0, FRAME_SIZE);
    std::memcpy(frame, COMMAND_HEADER, sizeof(COMMAND_HEADER));
    // Bytes 4 to 7 hold the length, little-endian. Byte 8 stays zero from the memset, and bytes 9
    // to 11 carry the instruction, p1 and p2.
    put_le32(frame + 4, size);
    frame[9] = ins;
    frame[10] = p1;
    frame[11] = p2;
    std::memcpy(frame + 12, COMMAND_TRAILER, sizeof(COMMAND_TRAILER));
    if (size > 0) {
        std::memcpy(frame + FRAME_HEADER_SIZE, payload, size);
    }
}

// Byte 3 is shifted by 32, not 24: 00 90 00 00 gives 0x9000 (SW_SUCCESS), and 00 00 00 01 gives
// 0x100000000.
int64_t compose_reply_field(const uint8_t *field)
{
    return static_cast<int64_t>(field[0]) | (static_cast<int64_t>(field[1]) << 8) |
           (static_cast<int64_t>(field[2]) << 16) | (static_cast<int64_t>(field[3]) << 32);
}

void decode_reply_frame(const uint8_t *reply, int actual_length)
{
    g_llStatus = 0;
    printData(reply, actual_length);
    const int64_t header = compose_reply_field(reply);
    const int64_t length = compose_reply_field(reply + REPLY_LENGTH_OFFSET);
    // The status field starts at byte 8. A buffer that stayed zero gives 0, which no success or
    // touch check matches.
    g_llStatus = compose_reply_field(reply + REPLY_STATUS_OFFSET);
    TAVIK_DBG("read_msg_cb llHeader=0x%llx llLength=0x%llx g_llStatus=0x%llx.\n",
              static_cast<unsigned long long>(header), static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(g_llStatus));
    log_classification(header);
    TAVIK_DBG("read_msg_cb g_cIns=0x%x.\n", current_ins());
    // The composed length, not actual_length, sizes the enrolled-id decode.
    decode_payload(reply, length);
}

// An empty body, so every dump call does nothing.
void printData(const unsigned char *, int) {}
