// Command frames and reply decoding, without any USB.
#include "sensor_test_support.h"

#include <gtest/gtest.h>

using namespace sensor_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

struct FrameCase {
    uint8_t ins;
    uint8_t p1;
    uint8_t p2;
    uint32_t len;
};

// Fills the frame with 0xAA before building it. The zero-tail checks in the tests can then only
// pass if build_command_frame writes every byte past the payload.
Bytes frameFor(uint8_t ins)
{
    const CommandParams params = command_params(ins);
    Bytes frame;
    frame.fill(0xAA);
    build_command_frame(frame.data(), ins, params.p1, params.p2, params.payload, params.len);
    return frame;
}

// Each case gives the p1, p2 and payload length that command_params should produce for one
// instruction. With g_nSelFid at 3, the cases expect that id as p1 for 0x70, 0x72 and 0x79.
TEST(CommandFrame, LayoutPerInstruction)
{
    g_nSelFid = 3;
    for (size_t i = 0; i < sizeof(g_szRenameBuffer); ++i) {
        // Pattern i % 251 + 1 runs from 1 to 251, so no payload byte is zero. Copied payload then
        // cannot pass for padding, and a shifted copy does not compare equal.
        g_szRenameBuffer[i] = static_cast<char>(i % 251 + 1);
    }
    const FrameCase cases[] = {
        {0x70, 3, 2, 108}, {0x72, 3, 2, 0}, {0x79, 3, 2, 0}, {0x74, 1, 0, 0},
        {0x71, 0, 2, 0},   {0x75, 0, 2, 0}, {0x78, 0, 0, 0}, {0x73, 0, 0, 0},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "ins=0x" << std::hex << int(c.ins));
        const Bytes frame = frameFor(c.ins);
        // Bytes 4 to 7 hold the payload length. Only the low byte can be non-zero for these
        // lengths (at most 108). Bytes 9 to 11 carry the instruction, p1 and p2.
        const uint8_t head[16] = {0x53, 0x01,  0x10, 0x33, uint8_t(c.len), 0, 0,    0,
                                  0x00, c.ins, c.p1, c.p2, 0x01,           0, 0x01, 0};
        EXPECT_EQ(0, std::memcmp(frame.data(), head, sizeof(head)));
        // For the instructions with length 0, this compares nothing. Only 0x70 sends the rename
        // buffer as its payload.
        EXPECT_EQ(0, std::memcmp(frame.data() + 16, g_szRenameBuffer, c.len));
        EXPECT_TRUE(allZero(frame.data() + 16 + c.len, FRAME_SIZE - 16 - c.len));
    }
}

TEST(CommandFrame, FingerIdTravelsAsItsLowByte)
{
    // An id of 0x1FE comes out as p1 0xFE, so only the low 8 bits travel. Deleting takes the
    // selected id, while the enrolled-ids query does not.
    g_nSelFid = 0x1FE;
    const CommandParams params = command_params(INS_FPC_DELETE_FINGER);
    EXPECT_EQ(0xFE, params.p1);
    EXPECT_TRUE(params.usesSelFid);
    EXPECT_FALSE(command_params(INS_FPC_GET_ENROLL_IDS).usesSelFid);
}

// A 600-byte payload is cut to what fits after the 16-byte header. The length field at offset 4
// reads 496 (512 - 16), and the last byte, frame[511], still holds payload.
TEST(CommandFrame, PayloadIsCappedAtTheFrame)
{
    uint8_t payload[600];
    std::memset(payload, 0x5A, sizeof(payload));
    Bytes frame{};
    build_command_frame(frame.data(), 0x70, 0, 2, payload, sizeof(payload));
    EXPECT_EQ(496u, compose_reply_field(frame.data() + 4));
    EXPECT_EQ(0x5A, frame[511]);
}

TEST(CommandFrame, EnrollPayloadHoldsA32ByteNameThenZeros)
{
    const std::string name(32, 'n');
    // No dongle is open: the name is stored, nothing can be sent.
    EXPECT_EQ(-4, tvfp_enroll(4, name.c_str()));
    const Bytes frame = frameFor(INS_FPC_ENROLL);
    EXPECT_EQ(4, frame[10]);
    EXPECT_EQ(0, std::memcmp(frame.data() + 16, name.data(), 32));
    EXPECT_TRUE(allZero(frame.data() + 48, FRAME_SIZE - 48));
}

// A 33-byte name is refused with -1. The id is still selected and the rename buffer zeroed, so
// both happen before the length check.
TEST(CommandFrame, NameLongerThanTheFieldIsRefused)
{
    std::memset(g_szRenameBuffer, 'x', sizeof(g_szRenameBuffer));
    EXPECT_EQ(-1, tvfp_enroll(6, std::string(33, 'n').c_str()));
    EXPECT_EQ(6, g_nSelFid);
    EXPECT_TRUE(allZero(g_szRenameBuffer, sizeof(g_szRenameBuffer)));
}

// Bytes b0..b3 compose as b0 | b1<<8 | b2<<16 | b3<<32, leaving bits 24 to 31 empty. For example,
// FF FF FF FF gives 0xFF00FFFFFF, and 00 90 00 01 gives 0x100009000.
TEST(ReplyField, FourthByteLandsAtBit32)
{
    const struct {
        std::array<uint8_t, 4> bytes;
        int64_t value;
    } cases[] = {
        {{0x00, 0x90, 0x00, 0x00}, 0x9000},
        {{0x00, 0x90, 0x00, 0x01}, 0x100009000LL},
        {{0x52, 0x01, 0x10, 0x33}, REPLY_HEADER_OK},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFF00FFFFFFLL},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.value, compose_reply_field(c.bytes.data()));
    }
}

// A wrong header still stores the status and logs the "wrong" line. Status 0x7005 is classified
// for 0x70 but not for 0x75, and a status with bit 32 set is never classified.
TEST(ReplyStatus, ClassificationLogAndStatusWord)
{
    const struct {
        std::array<uint8_t, 4> header;
        std::array<uint8_t, 4> status;
        uint8_t ins;
        int64_t expectedStatus;
        const char *line; // null: none of the classification lines
    } cases[] = {
        {{0x52, 0x01, 0x10, 0x33},
         {0x00, 0x90, 0, 0},
         0x78,
         0x9000,
         "read_msg_cb data is right.\n"},
        {{0x52, 0x01, 0x10, 0x33},
         {0x0B, 0x70, 0, 0},
         0x70,
         0x700B,
         "read_msg_cb data is right for update template.\n"},
        {{0x52, 0x01, 0x10, 0x33},
         {0x05, 0x70, 0, 0},
         0x70,
         0x7005,
         "read_msg_cb data is right for finger touch.\n"},
        {{0x52, 0x01, 0x10, 0x33}, {0x0B, 0x70, 0, 0}, 0x71, 0x700B, nullptr},
        {{0x52, 0x01, 0x10, 0x33}, {0x05, 0x70, 0, 0}, 0x75, 0x7005, nullptr},
        {{0x52, 0x01, 0x10, 0x33}, {0x00, 0x90, 0, 1}, 0x78, 0x100009000LL, nullptr},
        {{0x52, 0x01, 0x10, 0x34},
         {0x00, 0x90, 0, 0},
         0x78,
         0x9000,
         "read_msg_cb data is wrong.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "status=0x" << std::hex << c.expectedStatus);
        Bytes frame = reply(0, c.status);
        putField(frame, 0, c.header);
        CaptureStderr();
        decodeAs(c.ins, frame);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(c.expectedStatus, g_llStatus);
        // This checks for any classification line at all, so a case expecting none fails if any of
        // them appears.
        EXPECT_EQ(c.line != nullptr, log.find("read_msg_cb data is ") != std::string::npos) << log;
        if (c.line) {
            // The "] " prefix ties the text to the end of the log prefix ("tavik[N] "). A longer
            // line that merely ends in the same words cannot match.
            EXPECT_NE(std::string::npos, log.find(std::string("] ") + c.line)) << log;
        }
    }
}

TEST(ReplyStatus, LogShowsComposedFields)
{
    // Header bytes 52 01 10 33 compose to 0x3300100152 by the rule above, and length 66 logs as
    // 0x42.
    Bytes frame = reply(66, {0x00, 0x90, 0x00, 0x01});
    CaptureStderr();
    decodeAs(0x78, frame);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("read_msg_cb llHeader=0x3300100152 llLength=0x42 g_llStatus=0x100009000.\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("read_msg_cb g_cIns=0x78.\n")) << log;
}

// The chip id, maximum finger count and maximum enroll count are three little-endian 16-bit fields
// at offsets 16, 18 and 20. For example, 34 12 reads as 0x1234.
TEST(SensorInfo, SixBytesAtOffset16)
{
    Bytes frame = reply(6);
    const uint8_t info[] = {0x34, 0x12, 0x0A, 0x00, 0x0C, 0x00};
    std::memcpy(frame.data() + 16, info, sizeof(info));
    // If frame[22] leaked into a field, the enroll count would read 0xFF0C instead of 12.
    frame[22] = 0xFF; // beyond the three fields
    CaptureStderr();
    decodeAs(INS_FPC_GET_SENSOR_INFO, frame);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(0x1234, g_fp_chip_id);
    EXPECT_EQ(10, g_sensor_max_fig_cnt);
    EXPECT_EQ(12, g_sensor_max_enroll_count);
    EXPECT_NE(std::string::npos,
              log.find("read_msg_cb nFpChipId=0x1234 nMaxFigCount=0xa nEnrollMaxCount=0xc.\n"));
}

// Every field, the status included, is taken from the reply, so no earlier value survives a zero
// reply.
TEST(SensorInfo, ZeroFilledReplyZeroesEverything)
{
    g_fp_chip_id = g_sensor_max_fig_cnt = g_sensor_max_enroll_count = 7;
    g_llStatus = 0x9000;
    decodeAs(INS_FPC_GET_SENSOR_INFO, Bytes{});
    EXPECT_EQ(0, g_fp_chip_id);
    EXPECT_EQ(0, g_sensor_max_fig_cnt);
    EXPECT_EQ(0, g_sensor_max_enroll_count);
    EXPECT_EQ(0, g_llStatus);
}

// A 0x74 reply whose entries carry id 0x40 + i and a name of 32 bytes 'a' + i.
Bytes enrollIdsReply(uint32_t length)
{
    // Entries are 33 bytes each from offset 16: one id byte, then a 32-byte name with no
    // terminator. The loop fills every entry that fits in the frame, so the reply always carries
    // more entries than its length field announces.
    Bytes frame = reply(length);
    for (size_t i = 0; 16 + 33 * i + 33 <= FRAME_SIZE; ++i) {
        frame[16 + 33 * i] = uint8_t(0x40 + i);
        std::memset(frame.data() + 17 + 33 * i, 'a' + int(i), 32);
    }
    return frame;
}

// The count is length / 33, capped at ten. For example, 65 gives 1, 66 gives 2, and 363 gives 11,
// which is capped to 10.
TEST(EnrollIds, CountFollowsTheLengthFieldUpToTen)
{
    const struct {
        uint32_t length;
        int count;
    } cases[] = {
        {0, 0}, {32, 0}, {65, 1}, {66, 2}, {330, 10}, {363, 10}, {496, 10}, {0xFFFFFFFF, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "length=" << c.length);
        // The stale ids and 'z'-filled names let the zero checks below prove that slots past the
        // new count are cleared.
        setTable({{9, "stale"}, {8, "old"}});
        std::memset(g_enrolled_finger_names, 'z', sizeof(g_enrolled_finger_names));
        decodeAs(INS_FPC_GET_ENROLL_IDS, enrollIdsReply(c.length));
        ASSERT_EQ(c.count, g_enrolled_cnt);
        for (int i = 0; i < c.count; ++i) {
            EXPECT_EQ(0x40 + i, g_enrolled_finger_ids[i]);
            EXPECT_EQ(std::string(32, char('a' + i)), name_field_text(g_enrolled_finger_names[i]));
        }
        EXPECT_TRUE(allZero(g_enrolled_finger_ids + c.count, MAX_ENROLLED - c.count));
        EXPECT_TRUE(allZero(g_enrolled_finger_names[c.count],
                            NAME_FIELD_SIZE * size_t(MAX_ENROLLED - c.count)));
    }
}

TEST(EnrollIds, TwoEntriesAtTheirOffsets)
{
    Bytes frame = reply(66);
    frame[16] = 5;
    std::memcpy(frame.data() + 17, "thumb", 5);
    frame[49] = 7;
    std::memcpy(frame.data() + 50, "index", 5);
    // Offset 82 (16 + 2 * 33) starts a third entry. Length 66 announces only two, so slot 2 stays
    // zero.
    frame[82] = 9; // a third entry the length does not announce
    decodeAs(INS_FPC_GET_ENROLL_IDS, frame);
    ASSERT_EQ(2, g_enrolled_cnt);
    EXPECT_EQ(5, g_enrolled_finger_ids[0]);
    EXPECT_EQ("thumb", name_field_text(g_enrolled_finger_names[0]));
    EXPECT_EQ(7, g_enrolled_finger_ids[1]);
    EXPECT_EQ("index", name_field_text(g_enrolled_finger_names[1]));
    EXPECT_EQ(0, g_enrolled_finger_ids[2]);
}

// Only a status field of exactly 0x7005 is a touch. 05 70 00 01 composes to 0x100007005 and is not
// a touch.
TEST(Touch, OnlyStatus7005IsATouch)
{
    const struct {
        std::array<uint8_t, 4> status;
        bool touched;
    } cases[] = {
        {{0x05, 0x70, 0, 0}, true},  {{0x00, 0x90, 0, 0}, false}, {{0x06, 0x70, 0, 0}, false},
        {{0x05, 0x70, 0, 1}, false}, {{0x00, 0x00, 0, 0}, false},
    };
    for (const auto &c : cases) {
        // Starting from the opposite value makes each case show that decoding wrote g_bTouched.
        g_bTouched = !c.touched;
        decodeAs(INS_FPC_IS_TOUCHED, reply(0, c.status));
        EXPECT_EQ(c.touched, g_bTouched) << "status byte " << int(c.status[0]);
    }
}

// The name is the 32 bytes from offset 18. The marker bytes at 16, 17 and 50 sit just outside it,
// and without a terminator its text is 32 bytes long.
TEST(Match, SuccessCopiesBytes18To49)
{
    Bytes frame = reply(34);
    frame[16] = 'X';
    frame[17] = 'Y';
    for (int i = 0; i < 32; ++i) {
        frame[18 + i] = uint8_t('A' + i);
    }
    frame[50] = 'Z';
    decodeAs(INS_FPC_MATCH, frame);
    EXPECT_TRUE(g_bMatchStatus);
    EXPECT_EQ(0, std::memcmp(s_match_pass_name, frame.data() + 18, 32));
    EXPECT_EQ(32u, name_field_text(s_match_pass_name).size());
}

TEST(Match, OtherStatusIsNoMatch)
{
    // Statuses 0x7006 and 0x100009000 both count as no match: the flag is cleared and the stored
    // name left untouched.
    for (const std::array<uint8_t, 4> status :
         {std::array<uint8_t, 4>{0x06, 0x70, 0, 0}, {0x00, 0x90, 0, 1}}) {
        Bytes frame = reply(34, status);
        std::memset(frame.data() + 18, 'q', 32);
        g_bMatchStatus = true;
        std::memset(s_match_pass_name, 0, sizeof(s_match_pass_name));
        decodeAs(INS_FPC_MATCH, frame);
        EXPECT_FALSE(g_bMatchStatus);
        EXPECT_TRUE(allZero(s_match_pass_name, sizeof(s_match_pass_name)));
    }
}

// The frame carries a full enroll-ids payload and status 0x7005 in the field at offset 8. Decoded
// under any other instruction, including 0x00 and 0xFF, only g_llStatus changes.
TEST(NoPayload, OtherInstructionsOnlySetTheStatus)
{
    for (uint8_t ins : {0x70, 0x72, 0x78, 0x79, 0x00, 0xFF}) {
        SCOPED_TRACE(int(ins));
        setTable({{1, "kept"}});
        g_fp_chip_id = 0x55;
        g_bTouched = true;
        g_bMatchStatus = true;
        Bytes frame = enrollIdsReply(66);
        putField(frame, 8, {0x05, 0x70, 0x00, 0x00});
        decodeAs(ins, frame);
        EXPECT_EQ(0x7005, g_llStatus);
        EXPECT_EQ(1, g_enrolled_cnt);
        EXPECT_EQ("kept", name_field_text(g_enrolled_finger_names[0]));
        EXPECT_EQ(0x55, g_fp_chip_id);
        EXPECT_TRUE(g_bTouched);
        EXPECT_TRUE(g_bMatchStatus);
    }
}

} // namespace
