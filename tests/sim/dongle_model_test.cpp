// The simulated firmware's answers, without USB: the other tests build on
// these behaviours.

#include "dongle_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using sim::DongleModel;
using sim::Frame;
using sim::Reply;

// Fills only what the model reads: the instruction at byte 9, p1 at byte 10 and the name from byte
// 16. No header is needed.
Frame command(uint8_t ins, uint8_t p1 = 0, const std::string &name = {})
{
    Frame f;
    f.bytes[9] = ins;
    f.bytes[10] = p1;
    std::copy(name.begin(), name.end(), f.bytes.begin() + 16);
    return f;
}

uint16_t word(const Reply &r)
{
    // The status word is little-endian at offsets 8 and 9.
    return static_cast<uint16_t>(r.bytes[8] | r.bytes[9] << 8);
}
uint32_t length(const Reply &r)
{
    // Byte 7 is widened before the 24-bit shift so it cannot shift into the sign bit of an int.
    return r.bytes[4] | r.bytes[5] << 8 | r.bytes[6] << 16 |
           static_cast<uint32_t>(r.bytes[7]) << 24;
}
std::string field(const Reply &r, size_t at)
{
    // Reads the 32-byte field and cuts it at the first zero via c_str(). A full 32-character name
    // comes back whole.
    return std::string(reinterpret_cast<const char *>(&r.bytes[at]), 32).c_str();
}

// Status words of a sequence of instructions (0x70 enrolls or renames at fid 2 as "n").
std::vector<uint16_t> run(DongleModel &m, const std::vector<uint8_t> &ins)
{
    std::vector<uint16_t> out;
    for (uint8_t i : ins)
        out.push_back(word(m.answer(command(i, 2, "n"))));
    return out;
}

TEST(DongleModel, TapsAreSeenUntilUsedThenLiftedOnce)
{
    DongleModel m;
    m.addTemplate(5, "n");
    // Trace: two polls see the first touch. The first match uses it and the second still sees the
    // finger. The next poll sees the lift, with taps 2 becoming 1, and then the second touch
    // appears. The enroll step uses it (1 of 8). Its lift ends the taps, so the last poll answers
    // OK and the match finds no finger.
    m.tap(2, "n");
    // A second match on the same touch still sees the finger.
    EXPECT_EQ(run(m, {0x75, 0x75, 0x71, 0x71, 0x75, 0x75, 0x70, 0x75, 0x75, 0x71}),
              (std::vector<uint16_t>{0x7005, 0x7005, 0x9000, 0x9000, 0x9000, 0x7005, 0x700B, 0x9000,
                                     0x9000, 0x6F00}));
}

TEST(DongleModel, RestingFingerStaysUntilLifted)
{
    DongleModel m;
    // A resting finger that matches nothing: the match fails, but the finger stays.
    m.putFinger("");
    EXPECT_EQ(run(m, {0x75, 0x71, 0x75}), (std::vector<uint16_t>{0x7005, 0x6F00, 0x7005}));
    m.liftFinger();
    EXPECT_EQ(run(m, {0x75}), std::vector<uint16_t>{0x9000});
}

TEST(DongleModel, EnrollCountsStepsThenRenamesTheCompleteTemplate)
{
    DongleModel m;
    m.setTouchesPerEnroll(3);
    m.addTemplate(7, "old");
    // The one-off status answers the first step without counting it. The list in between does not
    // disturb the enrollment.
    m.setOneOffEnrollStatus(0x7006);
    EXPECT_EQ(run(m, {0x70, 0x70, 0x74}), (std::vector<uint16_t>{0x7006, 0x700B, 0x9000}));
    EXPECT_EQ(m.templates(), (std::vector<sim::Template>{{7, "old"}})); // not complete yet
    // Steps 2 and 3 of 3. The completed template is moved after the existing "old".
    EXPECT_EQ(run(m, {0x70, 0x70}), (std::vector<uint16_t>{0x700B, 0x9000}));
    EXPECT_EQ(m.templates(), (std::vector<sim::Template>{{7, "old"}, {2, "n"}}));

    // The same instruction on the now complete fid 2 only renames it.
    EXPECT_EQ(word(m.answer(command(0x70, 2, "renamed"))), 0x9000);
    EXPECT_EQ(m.templates(), (std::vector<sim::Template>{{7, "old"}, {2, "renamed"}}));
}

// The step that completed the template is sent again (its reply was lost):
// it only renames the template, and the touch is used as by a step, so the
// next poll sees the finger lifted.
TEST(DongleModel, StepSentAgainOnACompleteTemplateTakesTheTouch)
{
    DongleModel m;
    // Each step completes at once. The repeated step on the complete template still uses the
    // second touch, so the following poll sees it lifted and the taps end.
    m.setTouchesPerEnroll(1);
    m.tap(2, "");
    EXPECT_EQ(run(m, {0x75, 0x70, 0x75, 0x75, 0x70, 0x75}),
              (std::vector<uint16_t>{0x7005, 0x9000, 0x9000, 0x7005, 0x9000, 0x9000}));
    EXPECT_EQ(m.templates(), (std::vector<sim::Template>{{2, "n"}}));
}

TEST(DongleModel, CancelDropsOnlyAnEnrollmentInProgressDeleteDropsAny)
{
    DongleModel m;
    m.setTouchesPerEnroll(2);
    m.addTemplate(1, "kept");
    // Starts an enrollment at fid 2 (step 1 of 2). Cancelling fid 2 drops it, while cancelling the
    // complete fid 1 changes nothing.
    run(m, {0x70});
    EXPECT_EQ(word(m.answer(command(0x79, 2))), 0x9000);
    EXPECT_EQ(word(m.answer(command(0x79, 1))), 0x9000);
    EXPECT_EQ(run(m, {0x70}), std::vector<uint16_t>{0x700B}); // counting starts over
    EXPECT_EQ(m.templates(), (std::vector<sim::Template>{{1, "kept"}}));
    EXPECT_EQ(word(m.answer(command(0x72, 1))), 0x9000);
    EXPECT_TRUE(m.templates().empty());
}

TEST(DongleModel, MatchNamesTheTemplateOrFailsWithEmptyPayload)
{
    // A full 32-character name shows whether the match field stops at byte 49.
    const std::string name32(32, 'z');
    struct Case {
        std::string finger;
        int forcedFailures;
        uint16_t status;
        std::string matched;
    };
    // Only the exact name with no forced failure matches. An empty finger name, another name and a
    // forced failure all leave the payload empty and the length 0.
    for (const Case &c : {Case{name32, 0, 0x9000, name32}, Case{"", 0, 0x6F00, ""},
                          Case{"other", 0, 0x6F00, ""}, Case{name32, 1, 0x6F00, ""}}) {
        DongleModel m;
        m.addTemplate(3, name32);
        m.putFinger(c.finger);
        m.failMatches(c.forcedFailures);
        const Reply r = m.answer(command(0x71));
        EXPECT_EQ(word(r), c.status) << c.finger;
        EXPECT_EQ(field(r, 18), c.matched);
        // Byte 50 follows the 32-byte field at 18, so it must stay zero.
        EXPECT_EQ(r.bytes[50], 0);
        EXPECT_EQ(length(r), c.matched.empty() ? 0u : 34u);
    }
}

TEST(DongleModel, ListAndSensorInformationLayout)
{
    DongleModel m;
    m.setTouchesPerEnroll(12);
    m.addTemplate(9, std::string(32, 'a'));
    m.addTemplate(0, "b");
    const Reply list = m.answer(command(0x74));
    // Two entries of 33 bytes. The first is at 16 with its name at 17 to 48, and the second fid
    // sits at 49.
    EXPECT_EQ(length(list), 66u);
    EXPECT_EQ(list.bytes[16], 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&list.bytes[17]), 33),
              std::string(32, 'a') + '\0'); // 32 bytes, then the next entry's id
    EXPECT_EQ(list.bytes[49], 0);
    EXPECT_EQ(field(list, 50), "b");

    const Reply info = m.answer(command(0x73));
    // Chip id 0x1234, the default maximum of 10 fingers and the 12 touches set above, each
    // little-endian.
    const std::vector<uint8_t> expected{0x34, 0x12, 0x0A, 0x00, 0x0C, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(info.bytes.begin() + 16, info.bytes.begin() + 22), expected);
    EXPECT_EQ(std::vector<uint8_t>(info.bytes.begin(), info.bytes.begin() + 4),
              (std::vector<uint8_t>{0x52, 0x01, 0x10, 0x33}));
    // An unknown instruction gets only the status word.
    EXPECT_EQ(word(m.answer(command(0x42))), 0x6D00);
}

TEST(DongleModel, ListNeverOverrunsTheFrame)
{
    DongleModel m;
    for (int fid = 0; fid < 20; ++fid)
        m.addTemplate(fid, "f" + std::to_string(fid));
    // 20 templates, but only (512 - 16) / 33 = 15 entries fit.
    EXPECT_EQ(length(m.answer(command(0x74))), 15u * 33u);
}

TEST(DongleModel, ReplyFaults)
{
    DongleModel m;
    Reply r = m.answer(command(0x78));
    m.setReplyFault(sim::ReplyFault::WrongHeader, 1);
    m.distort(r);
    EXPECT_EQ(r.bytes[3], 0x34);
    m.setReplyFault(sim::ReplyFault::HugeLength, 1);
    m.distort(r);
    EXPECT_GT(length(r), 512u);
    m.setReplyFault(sim::ReplyFault::Short, 1);
    m.distort(r);
    EXPECT_EQ(r.actualLength, 10);

    // Random faults repeat for the same seed.
    auto randomReply = [](uint32_t seed) {
        DongleModel rm;
        rm.setReplyFault(sim::ReplyFault::Random, seed);
        Reply out = rm.answer(command(0x74));
        rm.distort(out);
        return out;
    };
    const Reply a = randomReply(5);
    const Reply b = randomReply(5);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.actualLength, b.actualLength);
    EXPECT_NE(a.bytes, randomReply(6).bytes);
}

} // namespace
