// DeleteFinger and DeleteAllFingers through the bus, against the simulated
// dongle: the user's file bytes and the dongle's templates after each call.

#include "store_edit_fixture.h"

#include <QDir>

namespace
{

using namespace storeedit;

// Fixture for the delete tests: two thin wrappers that pass the user id first and send
// DeleteFinger or DeleteAllFingers through callOk.
class DeleteFingerTest : public StoreEditTest
{
protected:
    void deleteFinger(const QString &id, const QString &finger)
    {
        callOk("DeleteFinger", {id, finger});
    }
    void deleteAllFingers(const QString &id) { callOk("DeleteAllFingers", {id}); }
};

// One table row: the user's file and the dongle's templates before the call, the finger name
// passed, and both expected afterwards. A nullopt FileState means the file is absent.
struct DeleteCase {
    const char *label;
    FileState before; // the user's file
    Held dongle;
    std::string finger;
    FileState after;
    Held dongleAfter;
};

void PrintTo(const DeleteCase &c, std::ostream *os)
{
    *os << c.label;
}

class DeleteOneFinger : public DeleteFingerTest, public ::testing::WithParamInterface<DeleteCase>
{
};

// Deletes one finger for user "u", then checks both the file and the dongle.
TEST_P(DeleteOneFinger, EditsFileThenDongle)
{
    const DeleteCase &c = GetParam();
    plant("u", c.before);
    // A bystander file that no case names; it must come through every case unchanged.
    plant("other", "o1 o2");
    hold(c.dongle);

    deleteFinger("u", QString::fromStdString(c.finger));

    EXPECT_EQ(file("u"), c.after);
    EXPECT_EQ(held(), c.dongleAfter);
    EXPECT_EQ(file("other"), FileState("o1 o2"));
    // When the user's file is gone, listing the user's fingers must also come back empty.
    if (!c.after) {
        EXPECT_TRUE(listFingers("u").isEmpty());
    }
    // The no-file warning is logged exactly when the user had no file beforehand, so it is checked
    // both ways.
    EXPECT_EQ(serviceLog().contains(kNoFileWarning), !c.before);
    // An empty settle() means the call emitted no signal.
    EXPECT_TRUE(settle().empty()) << "no status signal";
}

// Some rows need a closer look. In "ListedTwice…", both "a" entries leave the file but only
// template 0 is deleted; template 2 stays. In "WholeEntriesOnly", "Th1" matches neither "Th10" nor
// "th1". An unlisted name leaves the file as it was but still deletes the matching template. An
// empty name removes the whole file and leaves the dongle alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteOneFinger,
    ::testing::Values(DeleteCase{"OnlyNameRemovesFile", "a", {{0, "a"}}, "a", std::nullopt, {}},
                      DeleteCase{"MiddleOfThreeKeepsOrder",
                                 "a b c",
                                 {{0, "a"}, {1, "b"}, {2, "c"}},
                                 "b",
                                 "a c",
                                 {{0, "a"}, {2, "c"}}},
                      DeleteCase{"ListedTwiceLosesBothEntriesButOneTemplate",
                                 "a b a",
                                 {{0, "a"}, {1, "b"}, {2, "a"}},
                                 "a",
                                 "b",
                                 {{1, "b"}, {2, "a"}}},
                      DeleteCase{"WholeEntriesOnly",
                                 "Th10 Th1 th1",
                                 {{0, "Th10"}, {1, "Th1"}, {2, "th1"}},
                                 "Th1",
                                 "Th10 th1",
                                 {{0, "Th10"}, {2, "th1"}}},
                      DeleteCase{"UnlistedNameLeavesFileByteForByte",
                                 " a  b ",
                                 {{0, "a"}, {3, "x"}},
                                 "x",
                                 " a  b ",
                                 {{0, "a"}}},
                      DeleteCase{"EmptyNameRemovesWholeFile",
                                 "a b",
                                 {{0, "a"}, {1, "b"}},
                                 "",
                                 std::nullopt,
                                 {{0, "a"}, {1, "b"}}},
                      DeleteCase{"EmptyFileStaysEmpty", "", {{0, "a"}}, "a", "", {}},
                      DeleteCase{"NonAsciiName",
                                 "Zeige D\xC3\xA4umling",
                                 {{0, "Zeige"}, {1, "D\xC3\xA4umling"}},
                                 "D\xC3\xA4umling",
                                 "Zeige",
                                 {{0, "Zeige"}}},
                      DeleteCase{"NoFileStillDeletesOnDongle",
                                 std::nullopt,
                                 {{0, "a"}, {1, "b"}},
                                 "b",
                                 std::nullopt,
                                 {{0, "a"}}}),
    [](const ::testing::TestParamInfo<DeleteCase> &info) { return std::string(info.param.label); });

// The delete frame's p1 carries the template's id on the dongle (7 for "b"), not the name's
// position in the file. The expected sequence is reset, sensor info, table read, then the delete
// and one more table read.
TEST_F(DeleteFingerTest, DongleReceivesTheDeleteOfTheNamedTemplateOnly)
{
    plant("u", "a b");
    hold({{4, "a"}, {7, "b"}});
    dongle().clearCommands();

    deleteFinger("u", "b");

    const std::vector<uint8_t> sequence{kReset, kSensorInfo, kTableRead, kDelete, kTableRead};
    EXPECT_EQ(dongle().instructions(), sequence);
    const auto frames = dongle().commands();
    ASSERT_EQ(frames.size(), sequence.size());
    EXPECT_EQ(frames[3].p1(), 7);
}

// An empty id skips the file step: user u's file stays as it was, but template "a" is still
// deleted.
TEST_F(DeleteFingerTest, EmptyIdDeletesOnTheDongleOnly)
{
    plant("u", "a b");
    hold({{0, "a"}, {1, "b"}});

    deleteFinger("", "a");

    EXPECT_EQ(file("u"), FileState("a b"));
    EXPECT_EQ(held(), (Held{{1, "b"}}));
}

// With the dongle unplugged, DeleteFinger changes nothing, while DeleteAllFingers still removes
// the file. The dongle receives no command until it is plugged back in.
TEST_F(DeleteFingerTest, WithoutDongleDeleteFingerChangesNothingButDeleteAllRemovesTheFile)
{
    plant("u", "a b");
    hold({{0, "a"}, {1, "b"}});
    dongle().unplug();

    deleteFinger("u", "a");
    EXPECT_EQ(file("u"), FileState("a b"));

    deleteAllFingers("u");
    EXPECT_FALSE(fileExists("u"));

    dongle().replug();
    EXPECT_EQ(held(), (Held{{0, "a"}, {1, "b"}}));
    EXPECT_TRUE(dongle().instructions().empty());

    // The removed user's templates go at the next use of the dongle, before
    // anything is matched against them.
    callOk("Verify", {QString()});
    // Both of u's templates must be deleted, two deletes in all, before Verify issues any match.
    ASSERT_TRUE(dongle().waitForCount(kDelete, 2, timeouts::kSignal));
    EXPECT_TRUE(held().empty());
    const Instructions seen = dongle().instructions();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), kMatch), seen.end());
    EXPECT_TRUE(settle().empty()) << "no templates left: the verification ends silently";
}

// Each file entry accounts for one template of that name. "a b a" therefore takes ids 0 and 3 for
// "a" and id 2 for "b". The "a" at id 4 and v's "c" stay.
TEST_F(DeleteFingerTest, DeleteAllRemovesTheUsersTemplatesAndLeavesOthers)
{
    plant("u", "a b a");
    plant("v", "c");
    hold({{0, "a"}, {1, "c"}, {2, "b"}, {3, "a"}, {4, "a"}});

    deleteAllFingers("u");

    EXPECT_FALSE(fileExists("u"));
    EXPECT_TRUE(listFingers("u").isEmpty());
    EXPECT_EQ(file("v"), FileState("c"));
    // One template per entry: a third "a" belongs to nobody listed here.
    EXPECT_EQ(held(), (Held{{1, "c"}, {4, "a"}}));
    EXPECT_TRUE(settle().empty()) << "no status signal";
}

// A removed user whose file is full of non-ASCII names, with no dongle: the
// record naming every one of them is written and read back whole, so the next
// use of the dongle takes the user's templates and nothing else.
TEST_F(DeleteFingerTest, DeleteAllWithoutDongleOfAFullListOfNonAsciiNames)
{
    // Each name takes 33 bytes with its separating space, and names are added while one more would
    // still fit in 4096 bytes. With n names the file is 33n−1 bytes: 123 names give 4058, adding
    // one gives 4091, and a 125th would give 4124. So the loop stops at 124 names and 4091 bytes.
    QByteArrayList names;
    while ((names.join(' ').size() + 33) <= 4096) {
        // 28 bytes of "ä" and four digits: 32 bytes, each name different.
        names.append(QByteArray("\xC3\xA4").repeated(14) + QByteArray::number(1000 + names.size()));
    }
    // Checks that the file really is full: 4091 is above 4063, so another name would not fit.
    ASSERT_GT(names.join(' ').size(), 4096 - 33);
    plant("u", names.join(' ').toStdString());
    Held heldBefore;
    // Every 13th name, indices 0 to 104, becomes one of u's templates at ids 0 to 8. Id 9 holds
    // "x", which belongs to v.
    for (int fid = 0; fid < 9; ++fid)
        heldBefore.emplace_back(fid, names[fid * 13].toStdString());
    heldBefore.emplace_back(9, "x");
    plant("v", "x");
    hold(heldBefore);
    dongle().unplug();

    deleteAllFingers("u");

    EXPECT_FALSE(fileExists("u"));
    // While the dongle is absent, the pending deletions stay in the state directory as a single
    // file.
    EXPECT_EQ(QDir(stateDir()).entryList(QDir::Files).size(), 1) << "the record of the templates";
    dongle().replug();
    EXPECT_EQ(held(), heldBefore);

    // The next use settles the record before it replies.
    callOk("Verify", {QString()});
    // After Verify and StopVerify, only v's template is left and the state directory is empty
    // again, so the record was read back whole.
    callOk("StopVerify", {});
    EXPECT_EQ(held(), (Held{{9, "x"}}));
    EXPECT_TRUE(QDir(stateDir()).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(file("v"), FileState("x"));
}

// A nameless template (left by an earlier build's rename to an empty name)
// that the removed user's file lists goes with the user; one another user
// lists stays.
struct EmptyNameCase {
    const char *label;
    FileState other; // w's file
    Held after;
};

void PrintTo(const EmptyNameCase &c, std::ostream *os)
{
    *os << c.label;
}

class DeleteAllEmptyName : public DeleteFingerTest,
                           public ::testing::WithParamInterface<EmptyNameCase>
{
};

// " b" lists an empty name and "b". The nameless template at id 0 goes only when w's file does not
// list an empty name too ("c " lists one). The template "b" always goes, and "c" always stays.
TEST_P(DeleteAllEmptyName, TakesTheNamelessTemplateTheUserLists)
{
    const EmptyNameCase &c = GetParam();
    plant("u", " b");
    plant("w", c.other);
    hold({{0, ""}, {1, "b"}, {2, "c"}});

    deleteAllFingers("u");

    EXPECT_FALSE(fileExists("u"));
    EXPECT_EQ(held(), c.after);
    EXPECT_EQ(file("w"), c.other);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteAllEmptyName,
                         ::testing::Values(EmptyNameCase{"OnlyThisUserListsIt", "c", {{2, "c"}}},
                                           EmptyNameCase{
                                               "AnotherUserListsItToo", "c ", {{0, ""}, {2, "c"}}}),
                         [](const ::testing::TestParamInfo<EmptyNameCase> &info) {
                             return std::string(info.param.label);
                         });

// With no file, there is nothing to take from the dongle: the call only warns and sends no command
// at all.
TEST_F(DeleteFingerTest, DeleteAllForUserWithoutFileOnlyWarns)
{
    plant("v", "a");
    hold({{0, "a"}});

    deleteAllFingers("u");

    EXPECT_TRUE(serviceLog().contains(kNoFileWarning));
    EXPECT_FALSE(fileExists("u"));
    EXPECT_EQ(file("v"), FileState("a"));
    EXPECT_EQ(held(), (Held{{0, "a"}}));
    EXPECT_TRUE(dongle().instructions().empty());
}

// An empty file names no template, so the file is removed and template "a" is kept.
TEST_F(DeleteFingerTest, DeleteAllOnEmptyFileRemovesIt)
{
    plant("u", "");
    hold({{0, "a"}});

    deleteAllFingers("u");

    EXPECT_FALSE(fileExists("u"));
    EXPECT_EQ(held(), (Held{{0, "a"}}));
}

// These ids name no file: u's file, the mode directory and the dongle stay unchanged, and no
// no-file warning is logged.
TEST_F(DeleteFingerTest, IdsThatNameNoFileTouchNoFile)
{
    plant("u", "a");
    hold({{0, "a"}});

    deleteAllFingers("..");
    deleteAllFingers("u/..");
    deleteFinger("..", "x");

    EXPECT_EQ(file("u"), FileState("a"));
    EXPECT_TRUE(QDir(modeDir()).exists());
    EXPECT_FALSE(serviceLog().contains(kNoFileWarning));
    EXPECT_EQ(held(), (Held{{0, "a"}}));
}

// A dongle that is there but cannot be opened ends a delete and a delete-all
// before any file edit: nothing changes, and nothing is left to finish later.
TEST_F(DeleteFingerTest, DongleThatCannotBeOpenedChangesNothing)
{
    plant("u", "a b");
    plant("v", "c");
    hold({{0, "a"}, {1, "b"}, {2, "c"}});
    // The dongle is present but its claim is refused.
    dongle().setClaimBusy(true);

    deleteFinger("u", "a");
    deleteAllFingers("v");

    EXPECT_EQ(file("u"), FileState("a b"));
    EXPECT_EQ(file("v"), FileState("c"));
    EXPECT_EQ(held(), (Held{{0, "a"}, {1, "b"}, {2, "c"}}));
    EXPECT_TRUE(dongle().instructions().empty());
    // The state directory must be empty: a refused claim leaves no record of deletions to finish
    // later.
    EXPECT_TRUE(QDir(stateDir()).entryList(QDir::Files).isEmpty()) << "nothing is pending";

    // Once the claim is allowed again, the same DeleteAllFingers for v goes through.
    dongle().setClaimBusy(false);
    deleteAllFingers("v");
    EXPECT_FALSE(fileExists("v"));
    EXPECT_EQ(held(), (Held{{0, "a"}, {1, "b"}}));
}

class DeleteDuringWorker : public DeleteFingerTest, public ::testing::WithParamInterface<Worker>
{
};

// Starts an enrollment or a verification worker, then deletes a finger. The delete's commands
// (reset through the final table read) are checked against the worker via
// expectRequestAfterWorker. A verification of the remaining "b" must still pass afterwards.
TEST_P(DeleteDuringWorker, StopsTheWorkerBeforeUsingTheDongle)
{
    plant("u", "a b");
    hold({{0, "a"}, {1, "b"}});
    startWorker(GetParam());

    deleteFinger("u", "a");

    expectRequestAfterWorker(GetParam(), {kReset, kSensorInfo, kTableRead, kDelete, kTableRead});
    EXPECT_EQ(file("u"), FileState("b"));
    EXPECT_EQ(held(), (Held{{1, "b"}}));
    expectVerificationPasses("b");
}

TEST_P(DeleteDuringWorker, DeleteAllStopsTheWorkerBeforeUsingTheDongle)
{
    plant("u", "a b");
    hold({{0, "a"}, {1, "b"}, {5, "c"}});
    startWorker(GetParam());

    deleteAllFingers("u");

    // Two deletes, one each for "a" and "b", and each is followed by a table read.
    expectRequestAfterWorker(
        GetParam(), {kReset, kSensorInfo, kTableRead, kDelete, kTableRead, kDelete, kTableRead});
    EXPECT_FALSE(fileExists("u"));
    EXPECT_EQ(held(), (Held{{5, "c"}}));
    expectVerificationPasses("c");
}

// Runs both worker tests once for each kind of worker, and names each case by workerName.
INSTANTIATE_TEST_SUITE_P(Workers, DeleteDuringWorker,
                         ::testing::Values(Worker::Enrollment, Worker::Verification),
                         [](const ::testing::TestParamInfo<Worker> &info) {
                             return std::string(workerName(info.param));
                         });

} // namespace
