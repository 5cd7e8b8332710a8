// The command set against the simulated dongle: the frames it receives, the
// replies decoded into the sensor variables, and a dongle that goes away or
// answers badly.
#include "dongle_fixture.h"
#include "sensor_test_support.h"

#include <string>
#include <vector>

using namespace sensor_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

// Fixture for the command tests: each test starts with fp_init already done on the simulated
// dongle, and at the end every transfer a command started must have been reaped.
class CommandTest : public DongleTest
{
protected:
    void SetUp() override
    {
        DongleTest::SetUp();
        // ASSERT inside SetUp stops the test on a failed init, so no command is ever sent to a
        // dongle that was not opened.
        ASSERT_EQ(0, fp_init());
    }

    // Every transfer of a finished command has been reaped.
    void TearDown() override
    {
        // Runs before DongleTest::TearDown, so the count is read from the dongle exactly as the
        // test body left it.
        EXPECT_EQ(0, dongle.urbsInFlight());
        DongleTest::TearDown();
    }
};

// Counts occurrences of `text` in `log`; the search resumes one byte after each hit, so
// overlapping hits count too, e.g. "aa" in "aaa" gives 2.
size_t count(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(CommandTest, FramesAsTheDongleReceivesThem)
{
    // 32 bytes fill the whole name field with no terminator, so the frame check below sees exactly
    // 32 name bytes.
    const std::string name(32, 'N');
    g_nSelFid = 3;
    EXPECT_EQ(0, tvfp_reset());
    EXPECT_EQ(0, tvfp_get_sensor_info());
    EXPECT_EQ(0, tvfp_get_enroll_ids());
    bool touched = true;
    EXPECT_EQ(0, tvfp_is_touched(&touched));
    EXPECT_EQ(0, tvfp_match());
    EXPECT_EQ(0, tvfp_enroll(3, name.c_str()));
    tvfp_cancel_enroll(3);

    // In sending order, the instruction byte, both parameter bytes and the length field each call
    // must produce; only the enroll frame (0x70) carries a payload, of 108 bytes.
    const struct {
        uint8_t ins, p1, p2;
        uint32_t len;
    } expected[] = {{0x78, 0, 0, 0}, {0x73, 0, 0, 0},   {0x74, 1, 0, 0}, {0x75, 0, 2, 0},
                    {0x71, 0, 2, 0}, {0x70, 3, 2, 108}, {0x79, 3, 2, 0}};
    const std::vector<sim::Frame> frames = dongle.commands();
    ASSERT_EQ(std::size(expected), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto &e = expected[i];
        const uint8_t *f = frames[i].bytes.data();
        SCOPED_TRACE(testing::Message() << "frame " << i);
        // The header holds four fixed bytes, the length's low byte followed by three zero bytes
        // (every listed length is at most 108), a zero byte, ins, p1, p2 and fixed trailer bytes;
        // for enroll it begins 53 01 10 33 6c 00 00 00.
        const uint8_t head[16] = {0x53, 0x01,  0x10, 0x33, uint8_t(e.len), 0, 0,    0,
                                  0x00, e.ins, e.p1, e.p2, 0x01,           0, 0x01, 0};
        EXPECT_EQ(0, std::memcmp(f, head, sizeof(head)));
        // Only the enroll payload starts with the name; the rest of its payload and the whole body
        // of every other frame must be zero up to FRAME_SIZE.
        const size_t nameLen = e.len ? 32 : 0;
        EXPECT_EQ(0, std::memcmp(f + 16, name.data(), nameLen));
        EXPECT_TRUE(allZero(f + 16 + nameLen, FRAME_SIZE - 16 - nameLen));
    }
}

// A rename is sent as an enroll frame for the existing fid with the new name, byte for byte the
// same as enrolling fid 4 under that name; the dongle ends up holding only the renamed template.
TEST_F(CommandTest, RenameAndEnrollStepAreTheSameFrame)
{
    dongle.addTemplate(4, "thumb");
    // The id list is read first so that rename can resolve "thumb" to fid 4; clearCommands then
    // drops that frame so only the two frames under test are compared.
    ASSERT_EQ(0, tvfp_get_enroll_ids());
    dongle.clearCommands();
    EXPECT_EQ(0, tvfp_rename("thumb", "little finger"));
    EXPECT_EQ(0, tvfp_enroll(4, "little finger"));
    const std::vector<sim::Frame> frames = dongle.commands();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(frames[0].bytes, frames[1].bytes);
    EXPECT_EQ(4, frames[0].p1());
    EXPECT_EQ(std::vector<sim::Template>({{4, "little finger"}}), dongle.templates());
}

// Names are resolved against the table read from the dongle; a name not in it fails with -1
// locally and no frame goes out.
TEST_F(CommandTest, UnknownNameSendsNothing)
{
    dongle.addTemplate(1, "one");
    ASSERT_EQ(0, tvfp_get_enroll_ids());
    dongle.clearCommands();
    EXPECT_EQ(-1, tvfp_rename("two", "three"));
    EXPECT_EQ(-1, tvfp_del_finger("two"));
    EXPECT_TRUE(dongle.commands().empty());
}

TEST_F(CommandTest, RepliesFillTheSensorVariables)
{
    dongle.setTouchesPerEnroll(12);
    dongle.setMaxFingerCount(10);
    dongle.addTemplate(2, "thumb");
    // A 32-character name fills its field with no terminator, so the lookup below is tested on a
    // full field.
    dongle.addTemplate(0, std::string(32, 'x'));

    ASSERT_EQ(0, tvfp_get_sensor_info());
    EXPECT_EQ(12, g_sensor_max_enroll_count);
    EXPECT_EQ(10, g_sensor_max_fig_cnt);

    CaptureStderr();
    ASSERT_EQ(0, tvfp_get_enroll_ids());
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(logHas(log, "] read_msg_cb data is right.\n"));
    // Exactly one "tvfp_cmd while." line: the reply was taken on the first pass of the wait loop.
    EXPECT_EQ(1u, count(log, "] tvfp_cmd while.\n"));
    EXPECT_TRUE(logHas(log, "] tvfp_cmd end. ret=0\n"));
    ASSERT_EQ(2, g_enrolled_cnt);
    EXPECT_EQ(2, find_fid_by_name("thumb"));
    EXPECT_EQ(0, find_fid_by_name(std::string(32, 'x').c_str()));
    // Fids 0 and 2 are taken, so the lowest free fid is 1.
    EXPECT_EQ(1, get_free_fid());
    // 0x9000 is the status the good reply carries in bytes 8 and 9, stored little-endian as 00 90.
    EXPECT_EQ(0x9000, g_llStatus);
    EXPECT_EQ(0, g_nSyscRunning);

    EXPECT_EQ(0, tvfp_del_finger("thumb"));
    EXPECT_EQ(std::vector<sim::Template>({{0, std::string(32, 'x')}}), dongle.templates());
}

TEST_F(CommandTest, TouchAndMatch)
{
    dongle.addTemplate(5, "index");
    bool touched = true;
    ASSERT_EQ(0, tvfp_is_touched(&touched));
    EXPECT_FALSE(touched);

    dongle.putFinger("index");
    ASSERT_EQ(0, tvfp_is_touched(&touched));
    EXPECT_TRUE(touched);
    EXPECT_EQ(0x7005, g_llStatus);
    ASSERT_EQ(0, tvfp_match());
    EXPECT_TRUE(g_bMatchStatus);
    EXPECT_EQ("index", name_field_text(s_match_pass_name));

    // Makes the next match fail: the flag clears, the matched-name buffer is wiped to zeros and
    // the status is no longer 0x9000.
    dongle.failMatches(1);
    ASSERT_EQ(0, tvfp_match());
    EXPECT_FALSE(g_bMatchStatus);
    EXPECT_TRUE(allZero(s_match_pass_name, sizeof(s_match_pass_name)));
    EXPECT_NE(0x9000, g_llStatus);
}

// Once unplugged, a command returns -4 before the wait loop or the read callback runs, and every
// decoded variable keeps the value of the last good reply; g_nSyscRunning stays at 1.
TEST_F(CommandTest, UnpluggedDongleKeepsThePreviousResults)
{
    dongle.putFinger();
    bool touched = false;
    ASSERT_EQ(0, tvfp_is_touched(&touched));
    ASSERT_EQ(0, tvfp_get_sensor_info());
    const int64_t status = g_llStatus;
    const int32_t enrollCount = g_sensor_max_enroll_count;
    dongle.unplug();

    CaptureStderr();
    EXPECT_EQ(-4, tvfp_get_sensor_info());
    touched = false;
    EXPECT_EQ(-4, tvfp_is_touched(&touched));
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(touched); // the answer of the last reply
    EXPECT_EQ(0u, count(log, "] tvfp_cmd while.\n")) << log;
    EXPECT_EQ(0u, count(log, "] tvfp_cmd end.")) << log;
    EXPECT_EQ(0u, count(log, "] read_msg_cb start.\n")) << log;
    EXPECT_EQ(1, g_nSyscRunning);
    EXPECT_EQ(status, g_llStatus);
    EXPECT_EQ(enrollCount, g_sensor_max_enroll_count);
}

// The first frame reaches the dongle before it disappears, so no reply arrives: the call returns
// -4, the sentinel status set just before survives, and the running flag stays set.
TEST_F(CommandTest, DongleGoneAfterTheCommandArrived)
{
    dongle.unplugAfterCommands(0);
    g_llStatus = 0x1234;
    EXPECT_EQ(-4, tvfp_reset());
    EXPECT_EQ(1u, dongle.commands().size());
    EXPECT_EQ(0x1234, g_llStatus);
    EXPECT_EQ(1, g_nSyscRunning);
}

// A dropped reply still returns 0; the decoder logs the data as wrong and reads zeros for chip id,
// counts and status, and the next command gets its own reply rather than a late one.
TEST_F(CommandTest, MissingReplyIsDecodedAsZeros)
{
    ASSERT_EQ(0, tvfp_get_sensor_info());
    ASSERT_NE(0, g_sensor_max_enroll_count);
    dongle.dropReplyAt(0);
    CaptureStderr();
    EXPECT_EQ(0, tvfp_get_sensor_info());
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(logHas(log, "] read_msg_cb data is wrong.\n"));
    EXPECT_EQ(0, g_fp_chip_id);
    EXPECT_EQ(0, g_sensor_max_fig_cnt);
    EXPECT_EQ(0, g_sensor_max_enroll_count);
    EXPECT_EQ(0, g_llStatus);
    EXPECT_EQ(0, g_nSyscRunning);

    // The next command gets its own reply.
    EXPECT_EQ(0, tvfp_get_sensor_info());
    EXPECT_NE(0, g_sensor_max_enroll_count);
}

// For each fault, including three seeds of random bytes, every command still returns 0, the
// enrolled count stays within 0..MAX_ENROLLED and the running flag returns to 0.
TEST_F(CommandTest, MalformedRepliesAreDecodedWithinTheFrame)
{
    dongle.addTemplate(1, "one");
    struct Fault {
        sim::ReplyFault fault;
        uint32_t seed;
    };
    const Fault faults[] = {{sim::ReplyFault::WrongHeader, 1}, {sim::ReplyFault::HugeLength, 1},
                            {sim::ReplyFault::Short, 1},       {sim::ReplyFault::Random, 1},
                            {sim::ReplyFault::Random, 2},      {sim::ReplyFault::Random, 3}};
    for (const Fault &f : faults) {
        SCOPED_TRACE(testing::Message() << "fault " << int(f.fault) << " seed " << f.seed);
        dongle.setReplyFault(f.fault, f.seed);
        bool touched = false;
        EXPECT_EQ(0, tvfp_get_enroll_ids());
        EXPECT_GE(g_enrolled_cnt, 0);
        EXPECT_LE(g_enrolled_cnt, MAX_ENROLLED);
        EXPECT_EQ(0, tvfp_get_sensor_info());
        EXPECT_EQ(0, tvfp_is_touched(&touched));
        EXPECT_EQ(0, tvfp_match());
        EXPECT_EQ(0, g_nSyscRunning);
    }
}

// Only 10 of the 512 requested bytes arrive; the decoder reads the missing bytes as zero rather
// than as leftovers of an earlier reply, so the one entry has fid 0 and an empty name.
TEST_F(CommandTest, ShortReplyReadsTheRestAsZero)
{
    dongle.addTemplate(1, "one");
    dongle.setReplyFault(sim::ReplyFault::Short);
    CaptureStderr();
    EXPECT_EQ(0, tvfp_get_enroll_ids());
    EXPECT_TRUE(logHas(GetCapturedStderr(), "] read_msg_cb actual_length=10 length=512.\n"));
    // The length field arrived, the entry did not.
    EXPECT_EQ(1, g_enrolled_cnt);
    EXPECT_EQ(0, g_enrolled_finger_ids[0]);
    EXPECT_TRUE(allZero(g_enrolled_finger_names, sizeof(g_enrolled_finger_names)));
}

} // namespace
