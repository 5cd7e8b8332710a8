// RenameFinger through the bus, against the simulated dongle: the user's file
// bytes and the dongle's templates after each call.

#include "store_edit_fixture.h"

#include <QRegularExpression>

#include <algorithm>

namespace
{

using namespace storeedit;

// Adds to the store-edit fixture a RenameFinger caller and a count of the dongle's kEnrollStep
// instructions, which the cases below treat as the rename command.
class RenameFingerTest : public StoreEditTest
{
protected:
    void renameFinger(const QString &id, const QString &finger, const QString &newName)
    {
        callOk("RenameFinger", {id, finger, newName});
    }

    long renameCommands()
    {
        // Counts over the dongle's whole recorded list, so a test that wants only the rename's own
        // commands clears them first, as DongleReceivesTheNewNameForTheOldNamesFid does.
        const Instructions seen = dongle().instructions();
        return std::count(seen.begin(), seen.end(), kEnrollStep);
    }
};

// "ä" is two bytes in UTF-8.
const std::string kUmlauts16 = [] {
    // Sixteen two-byte characters make exactly 32 bytes, the length ThirtyTwoBytes expects
    // accepted; one more ASCII byte gives the 33 that RefusedThirtyThreeBytes expects refused.
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += "\xC3\xA4";
    return s;
}();

// One row: the starting file and templates, the call's finger and new name, and the file,
// templates and rename command expected afterwards.
struct RenameCase {
    const char *label;
    FileState before; // the user's file
    // Pairs of number and name; DongleReceivesTheNewNameForTheOldNamesFid shows the number is the
    // one the rename frame carries in p1.
    Held dongle;
    std::string finger;
    std::string newName;
    FileState after;
    Held dongleAfter;
    bool renameSent; // the dongle received the rename command
};

// Found by googletest through argument-dependent lookup, so a failing case prints as its label.
void PrintTo(const RenameCase &c, std::ostream *os)
{
    *os << c.label;
}

class RenameOneFinger : public RenameFingerTest, public ::testing::WithParamInterface<RenameCase>
{
};

TEST_P(RenameOneFinger, EditsFileThenDongle)
{
    const RenameCase &c = GetParam();
    // A second user's file that every case expects untouched, so a rename cannot spill into
    // another id.
    plant("u", c.before);
    plant("other", "o1 o2");
    hold(c.dongle);

    renameFinger("u", QString::fromStdString(c.finger), QString::fromStdString(c.newName));

    EXPECT_EQ(file("u"), c.after);
    EXPECT_EQ(held(), c.dongleAfter);
    // Refused and no-op renames must not reach the dongle at all; a sent rename must go exactly
    // once.
    EXPECT_EQ(renameCommands(), c.renameSent ? 1 : 0);
    EXPECT_EQ(file("other"), FileState("o1 o2"));
    // No status signal may follow a rename within the quiet span.
    EXPECT_TRUE(settle().empty()) << "no status signal";
}

// Worked readings: WholeEntriesOnly renames Th1 but keeps Th10, so entries match whole;
// ListedTwice changes both file entries but only template 0, the first holding the name;
// ToAnotherTemplatesName is refused because b is held, while ToNameOnlyInFile goes ahead, leaving
// b b; OldNameNotOnDongle still renames the file entry without a command.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenameOneFinger,
    ::testing::Values(
        RenameCase{"ToItsOwnName",
                   "a b",
                   {{0, "a"}, {1, "b"}},
                   "a",
                   "a",
                   "a b",
                   {{0, "a"}, {1, "b"}},
                   false},
        RenameCase{"ToAnotherTemplatesName",
                   "a b",
                   {{0, "a"}, {1, "b"}},
                   "a",
                   "b",
                   "a b",
                   {{0, "a"}, {1, "b"}},
                   false},
        RenameCase{"ToNameOnlyInFile", "a b", {{0, "a"}}, "a", "b", "b b", {{0, "b"}}, true},
        RenameCase{"WholeEntriesOnly",
                   "Th10 Th1",
                   {{0, "Th10"}, {1, "Th1"}},
                   "Th1",
                   "x",
                   "Th10 x",
                   {{0, "Th10"}, {1, "x"}},
                   true},
        RenameCase{"ListedTwiceBothEntriesFirstTemplate",
                   "a b a",
                   {{0, "a"}, {1, "b"}, {2, "a"}},
                   "a",
                   "c",
                   "c b c",
                   {{0, "c"}, {1, "b"}, {2, "a"}},
                   true},
        RenameCase{"ToEmptyName", "a", {{0, "a"}}, "a", "", "", {{0, ""}}, true},
        RenameCase{"EmptyOldName", "a", {{0, "a"}}, "", "x", "a", {{0, "a"}}, false},
        // Only a finger the user lists is renamed, on the dongle too.
        RenameCase{"OldNameNotInFileRenamesNothing",
                   " a ",
                   {{0, "a"}, {1, "q"}},
                   "q",
                   "r",
                   " a ",
                   {{0, "a"}, {1, "q"}},
                   false},
        RenameCase{"OldNameNotOnDongle", "a q", {{0, "a"}}, "q", "r", "a r", {{0, "a"}}, false},
        RenameCase{"NoFile", std::nullopt, {{0, "a"}}, "a", "b", std::nullopt, {{0, "a"}}, false},
        RenameCase{"NonAsciiNewName",
                   "a Zeige",
                   {{0, "a"}, {1, "Zeige"}},
                   "Zeige",
                   "D\xC3\xA4umling",
                   "a D\xC3\xA4umling",
                   {{0, "a"}, {1, "D\xC3\xA4umling"}},
                   true},
        RenameCase{"NonAsciiCollision",
                   "a",
                   {{0, "a"}, {1, "D\xC3\xA4umling"}},
                   "a",
                   "D\xC3\xA4umling",
                   "a",
                   {{0, "a"}, {1, "D\xC3\xA4umling"}},
                   false},
        RenameCase{"ThirtyTwoBytes",
                   "a",
                   {{0, "a"}},
                   "a",
                   kUmlauts16,
                   kUmlauts16,
                   {{0, kUmlauts16}},
                   true},
        RenameCase{"RefusedThirtyThreeBytes",
                   "a",
                   {{0, "a"}},
                   "a",
                   kUmlauts16 + "x",
                   "a",
                   {{0, "a"}},
                   false},
        RenameCase{"RefusedBlank", "a", {{0, "a"}}, "a", "x y", "a", {{0, "a"}}, false}),
    [](const ::testing::TestParamInfo<RenameCase> &info) { return std::string(info.param.label); });

// An empty new name leaves an empty file, yet ListFingers reports one empty entry rather than an
// empty list.
TEST_F(RenameFingerTest, EmptyNameIsListedAsOneEmptyEntry)
{
    plant("u", "a");
    hold({{0, "a"}});

    renameFinger("u", "a", "");

    EXPECT_EQ(listFingers("u"), QStringList{QString()});
}

TEST_F(RenameFingerTest, DongleReceivesTheNewNameForTheOldNamesFid)
{
    plant("u", "a b");
    hold({{3, "a"}, {6, "b"}});
    // Drops what setup sent, so the list compared below is this one call's.
    dongle().clearCommands();

    renameFinger("u", "b", "c");

    // The rename is the sixth instruction, after two reset and table-read rounds with a
    // sensor-info query, and one more table read follows it.
    const Instructions sequence{kReset,     kTableRead,  kReset,    kSensorInfo,
                                kTableRead, kEnrollStep, kTableRead};
    EXPECT_EQ(dongle().instructions(), sequence);
    const auto frames = dongle().commands();
    ASSERT_EQ(frames.size(), sequence.size());
    // Index 5 is the kEnrollStep above; p1 must be 6, the number held with b, not b's position in
    // the file.
    const sim::Frame &rename = frames[5];
    EXPECT_EQ(rename.p1(), 6);
    // The name starts at byte 16 and every byte after it is zero, so the one-letter name c is
    // padded with zeros to the frame's end.
    EXPECT_EQ(rename.bytes[16], 'c');
    EXPECT_TRUE(std::all_of(rename.bytes.begin() + 17, rename.bytes.end(),
                            [](uint8_t b) { return b == 0; }));
}

// Each comparison of the new name with a template's is logged by its sign
// alone: the size of the value would follow where the bytes lie in memory,
// and the log of one request must read the same from every build.
TEST_F(RenameFingerTest, ComparisonsAreLoggedByTheirSign)
{
    // Worked example: with templates a, Z and z and new name m, the logged signs -1 -1 1 match
    // each template name compared with m in byte order, a and Z below it and z above.
    plant("u", "a");
    hold({{0, "a"}, {1, "Z"}, {2, "z"}});
    // Only the log lines this call adds are searched.
    const int logBefore = serviceLog().size();

    renameFinger("u", "a", "m");

    static const QRegularExpression comparison(QStringLiteral("RenameFinger\\(\\) nCmp=(-?\\d+)"));
    QStringList logged;
    for (auto it = comparison.globalMatch(serviceLog().mid(logBefore)); it.hasNext();) {
        logged << it.next().captured(1);
    }
    EXPECT_EQ(logged.join(QLatin1Char(' ')).toStdString(), "-1 -1 1");
    EXPECT_EQ(held(), (Held{{0, "m"}, {1, "Z"}, {2, "z"}}));
}

// With the dongle unplugged the call must stop before reading the user's file, which the absence
// of readFinger in the new log lines shows.
TEST_F(RenameFingerTest, WithoutDongleNothingChangesAndTheFileIsNotRead)
{
    plant("u", "a b");
    hold({{0, "a"}});
    dongle().unplug();
    const int logBefore = serviceLog().size();

    renameFinger("u", "a", "z");

    EXPECT_EQ(file("u"), FileState("a b"));
    EXPECT_FALSE(serviceLog().mid(logBefore).contains("readFinger"));
    // Plugged back in only to read the templates; the call must have recorded no instruction.
    dongle().replug();
    EXPECT_EQ(held(), (Held{{0, "a"}}));
    EXPECT_TRUE(dongle().instructions().empty());
}

TEST_F(RenameFingerTest, EmptyIdChangesNothing)
{
    plant("u", "a");
    hold({{0, "a"}});

    renameFinger("", "a", "z");

    EXPECT_EQ(file("u"), FileState("a"));
    EXPECT_EQ(held(), (Held{{0, "a"}}));
    EXPECT_TRUE(dongle().instructions().empty());
}

TEST_F(RenameFingerTest, DongleThatCannotBeOpenedChangesNothing)
{
    plant("u", "a b");
    hold({{0, "a"}});
    // The simulated dongle refuses to be claimed, so opening it fails; the service must log
    // subcode 3 and change neither the file nor the templates.
    dongle().setClaimBusy(true);

    renameFinger("u", "a", "z");

    EXPECT_EQ(file("u"), FileState("a b"));
    EXPECT_EQ(held(), (Held{{0, "a"}}));
    EXPECT_TRUE(dongle().instructions().empty());
    EXPECT_TRUE(serviceLog().contains("RenameFinger() jsonMsg={\"subcode\":3}."));
}

class RenameDuringWorker : public RenameFingerTest, public ::testing::WithParamInterface<Worker>
{
};

// With an enrollment or verification worker running, the rename must still send the same seven
// instructions as an idle one and leave z verifiable.
TEST_P(RenameDuringWorker, StopsTheWorkerBeforeUsingTheDongle)
{
    plant("u", "a b");
    hold({{0, "a"}, {1, "b"}});
    startWorker(GetParam());

    renameFinger("u", "a", "z");

    expectRequestAfterWorker(
        GetParam(), {kReset, kTableRead, kReset, kSensorInfo, kTableRead, kEnrollStep, kTableRead});
    EXPECT_EQ(file("u"), FileState("z b"));
    EXPECT_EQ(held(), (Held{{0, "z"}, {1, "b"}}));
    expectVerificationPasses("z");
}

INSTANTIATE_TEST_SUITE_P(Workers, RenameDuringWorker,
                         ::testing::Values(Worker::Enrollment, Worker::Verification),
                         [](const ::testing::TestParamInfo<Worker> &info) {
                             return std::string(workerName(info.param));
                         });

} // namespace
