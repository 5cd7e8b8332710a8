// A change whose dongle half cannot be confirmed: a finger table read that
// gets no answer is not an empty table, and a command without its reply is
// not done. Each request below meets a lost reply or an unplug at the table
// read its lookups depend on, at the settling of what an earlier change left
// pending, or at its own dongle command. Whatever it is, the request either
// changes nothing or keeps its record, and the next use of the dongle brings
// the user's file and the dongle into agreement.

#include "bus_names.h"
#include "store_edit_fixture.h"

#include <QDir>
#include <QFile>

#include <ostream>

namespace
{

using namespace storeedit;

enum class Request { Delete, DeleteAll, Rename };
enum class Fault { LostReply, Unplug };

const char *requestName(Request r)
{
    switch (r) {
    case Request::Delete:
        return "Delete";
    case Request::DeleteAll:
        return "DeleteAll";
    case Request::Rename:
        return "Rename";
    }
    return "";
}

struct Outcome {
    FileState file; // u's
    Held held;
    int records;
};

struct UnconfirmedCase {
    const char *place;
    Request request;
    Fault fault;
    int index;            // the faulty command, counted from the request's first
    bool pending;         // an earlier delete of v's "x" is pending
    Outcome afterRequest; // right after the request
    Outcome afterNextUse; // after the next use of the dongle
};

std::string caseName(const UnconfirmedCase &c)
{
    return std::string(requestName(c.request)) +
           (c.fault == Fault::LostReply ? "_LostReplyAt" : "_UnplugAt") + c.place;
}

void PrintTo(const UnconfirmedCase &c, std::ostream *os)
{
    *os << caseName(c);
}

class UnconfirmedChangeTest : public StoreEditTest
{
protected:
    // The delete of v's only finger, killed once its file half was done: v's
    // file is gone, the template and the record are there.
    void plantPendingDelete()
    {
        hold({{3, "x"}});
        QFile record(stateDir() + QStringLiteral("intent.1"));
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        ASSERT_EQ(record.write("kind delete\nid v\nfile x\ndongle x\n"), 33);
    }

    int records() { return QDir(stateDir()).entryList(QDir::Files).size(); }

    void send(Request r)
    {
        switch (r) {
        case Request::Delete:
            callOk("DeleteFinger", {QString("u"), QString("a")});
            break;
        case Request::DeleteAll:
            callOk("DeleteAllFingers", {QString("u")});
            break;
        case Request::Rename:
            callOk("RenameFinger", {QString("u"), QString("a"), QString("z")});
            break;
        }
    }

    // A verification, stopped once it polls: it settles what is pending
    // before it matches anything.
    void useTheDongle()
    {
        if (!dongle().plugged())
            dongle().replug();
        callOk("Verify", {QString()});
        ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal));
        callOk("StopVerify", {});
    }

    void expect(const Outcome &o, const char *when)
    {
        EXPECT_EQ(file("u"), o.file) << when;
        EXPECT_EQ(held(), o.held) << when;
        EXPECT_EQ(records(), o.records) << when;
        EXPECT_FALSE(fileExists("v")) << when;
    }
};

class Unconfirmed : public UnconfirmedChangeTest,
                    public ::testing::WithParamInterface<UnconfirmedCase>
{
};

TEST_P(Unconfirmed, NothingIsTakenForDoneThatTheDongleDidNotConfirm)
{
    const UnconfirmedCase &c = GetParam();
    plant("u", "a b");
    hold({{0, "a"}, {1, "b"}});
    if (c.pending)
        plantPendingDelete();
    dongle().clearCommands();
    if (c.fault == Fault::LostReply)
        dongle().dropReplyAt(c.index);
    else
        dongle().unplugAfterCommands(c.index);

    send(c.request);
    EXPECT_TRUE(settle().empty()) << "no status signal";
    expect(c.afterRequest, "after the request");

    useTheDongle();
    expect(c.afterNextUse, "after the next use of the dongle");
}

const Held kBoth{{0, "a"}, {1, "b"}};
const Held kWithX{{0, "a"}, {1, "b"}, {3, "x"}};
const Outcome kUnchanged{"a b", kBoth, 0};
const Outcome kUnchangedPending{"a b", kWithX, 1};

INSTANTIATE_TEST_SUITE_P(
    Requests, Unconfirmed,
    ::testing::Values(
        // The table read of the preparation: the request ends, nothing changed.
        UnconfirmedCase{"TableRead", Request::Delete, Fault::LostReply, 2, false, kUnchanged,
                        kUnchanged},
        UnconfirmedCase{"TableRead", Request::Delete, Fault::Unplug, 2, false, kUnchanged,
                        kUnchanged},
        UnconfirmedCase{"TableRead", Request::DeleteAll, Fault::LostReply, 2, false, kUnchanged,
                        kUnchanged},
        UnconfirmedCase{"TableRead", Request::DeleteAll, Fault::Unplug, 2, false, kUnchanged,
                        kUnchanged},
        UnconfirmedCase{"TableRead", Request::Rename, Fault::LostReply, 1, false, kUnchanged,
                        kUnchanged},
        UnconfirmedCase{"TableRead", Request::Rename, Fault::Unplug, 1, false, kUnchanged,
                        kUnchanged},
        // The settling's table read: the earlier record stays, the request
        // ends; the next use completes the earlier delete.
        UnconfirmedCase{"Settling", Request::Delete, Fault::LostReply, 3, true, kUnchangedPending,
                        kUnchanged},
        UnconfirmedCase{"Settling", Request::Delete, Fault::Unplug, 3, true, kUnchangedPending,
                        kUnchanged},
        UnconfirmedCase{"Settling", Request::DeleteAll, Fault::LostReply, 3, true,
                        kUnchangedPending, kUnchanged},
        UnconfirmedCase{"Settling", Request::DeleteAll, Fault::Unplug, 3, true, kUnchangedPending,
                        kUnchanged},
        UnconfirmedCase{"Settling", Request::Rename, Fault::LostReply, 2, true, kUnchangedPending,
                        kUnchanged},
        UnconfirmedCase{"Settling", Request::Rename, Fault::Unplug, 2, true, kUnchangedPending,
                        kUnchanged},
        // The rename's second table read, after the file changed: the record
        // stays and the next use renames the template.
        UnconfirmedCase{"RenameTableRead",
                        Request::Rename,
                        Fault::LostReply,
                        4,
                        false,
                        {"z b", kBoth, 1},
                        {"z b", {{0, "z"}, {1, "b"}}, 0}},
        UnconfirmedCase{"RenameTableRead",
                        Request::Rename,
                        Fault::Unplug,
                        4,
                        false,
                        {"z b", kBoth, 1},
                        {"z b", {{0, "z"}, {1, "b"}}, 0}},
        // The delete command itself: carried out without its reply, or never.
        UnconfirmedCase{"DeleteCommand",
                        Request::Delete,
                        Fault::LostReply,
                        3,
                        false,
                        {"b", {{1, "b"}}, 1},
                        {"b", {{1, "b"}}, 0}},
        UnconfirmedCase{"DeleteCommand",
                        Request::Delete,
                        Fault::Unplug,
                        3,
                        false,
                        {"b", kBoth, 1},
                        {"b", {{1, "b"}}, 0}}),
    [](const ::testing::TestParamInfo<UnconfirmedCase> &info) { return caseName(info.param); });

// --- Settled before anything is read ------------------------------------------

enum class RenameLeft {
    FileToo, // killed before the rename command: the file has the new name
    FileNot, // killed right after the record was written: nothing changed yet
};

struct DeleteAllCase {
    const char *name;
    RenameLeft left;
    bool dongleThere; // at the delete-all
};

void PrintTo(const DeleteAllCase &c, std::ostream *os)
{
    *os << c.name;
}

class DeleteAllAfterRename : public UnconfirmedChangeTest,
                             public ::testing::WithParamInterface<DeleteAllCase>
{
};

// A rename of u's "a" to "z" interrupted by a kill, then a delete-all of u:
// the rename is settled (or its file half, without a dongle) before the
// delete-all reads the list, so the template goes under its new name and v's
// finger stays.
TEST_P(DeleteAllAfterRename, TheRenamedTemplateGoesToo)
{
    const DeleteAllCase &c = GetParam();
    plant("u", "a b");
    plant("v", "x");
    hold({{0, "a"}, {1, "b"}, {2, "x"}});
    if (c.left == RenameLeft::FileToo) {
        dongle().holdNext(kEnrollStep);
        QDBusMessage m = QDBusMessage::createMethodCall(e2e::kService, e2e::kPath, e2e::kInterface,
                                                        "RenameFinger");
        m.setArguments({QString("u"), QString("a"), QString("z")});
        ASSERT_TRUE(bus().send(m));
        ASSERT_TRUE(dongle().waitForCount(kEnrollStep, 1, timeouts::kSignal));
        ASSERT_EQ(file("u"), FileState("z b"));
    } else {
        QFile record(stateDir() + QStringLiteral("intent.1"));
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        // As every build so far wrote it.
        ASSERT_TRUE(record.write("kind rename\nid u\nname a\nnew z\non-dongle 1\n") > 0);
    }
    killService();
    if (!c.dongleThere)
        dongle().unplug();
    startService();

    callOk("DeleteAllFingers", {QString("u")});
    EXPECT_FALSE(fileExists("u"));
    if (!c.dongleThere) {
        EXPECT_EQ(held(), (Held{{0, "a"}, {1, "b"}, {2, "x"}}));
        useTheDongle();
    }
    EXPECT_EQ(held(), (Held{{2, "x"}}));
    EXPECT_EQ(file("v"), FileState("x"));
    EXPECT_EQ(records(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, DeleteAllAfterRename,
    ::testing::Values(DeleteAllCase{"FileRenamed", RenameLeft::FileToo, true},
                      DeleteAllCase{"FileRenamedNoDongle", RenameLeft::FileToo, false},
                      DeleteAllCase{"NothingDone", RenameLeft::FileNot, true},
                      DeleteAllCase{"NothingDoneNoDongle", RenameLeft::FileNot, false}),
    [](const ::testing::TestParamInfo<DeleteAllCase> &info) {
        return std::string(info.param.name);
    });

} // namespace
