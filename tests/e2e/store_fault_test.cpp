// The finger store when the file system does not play along: a full disk, a
// read-only or removed mode directory, a link or a directory at an id. A
// failed edit leaves the file byte for byte and the dongle untouched; an
// enrollment whose name cannot be stored ends with code 1 and leaves no
// template; nothing is read or written through a link.

#include "store_edit_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/mount.h>
#include <unistd.h>

namespace
{

using namespace storeedit;

const QString kOpenFailed = QStringLiteral("{\"subcode\":3}");

enum class Fault { FullDisk, ReadOnly, Link, DanglingLink, Directory };
enum class Op { Enroll, AddFinger, Delete, Rename, DeleteAll, List };

const char *faultName(Fault f)
{
    switch (f) {
    case Fault::FullDisk:
        return "FullDisk";
    case Fault::ReadOnly:
        return "ReadOnly";
    case Fault::Link:
        return "Link";
    case Fault::DanglingLink:
        return "DanglingLink";
    case Fault::Directory:
        return "Directory";
    }
    return "";
}

const char *opName(Op o)
{
    switch (o) {
    case Op::Enroll:
        return "Enroll";
    case Op::AddFinger:
        return "AddFinger";
    case Op::Delete:
        return "Delete";
    case Op::Rename:
        return "Rename";
    case Op::DeleteAll:
        return "DeleteAll";
    case Op::List:
        return "List";
    }
    return "";
}

class StoreFaultTest : public StoreEditTest
{
protected:
    bool startServiceInSetUp() const override { return false; }

    void TearDown() override
    {
        // The mounts live in the test's own namespace; they go before the
        // directory does.
        if (m_mounted)
            ::umount2(modeDir().toUtf8().constData(), MNT_DETACH);
        StoreEditTest::TearDown();
    }

    QString outside() const { return modesParent() + QStringLiteral("/../outside"); }

    // u2 lists a b c, v lists x; the dongle holds all four. Then the fault,
    // then the service starts (its namespace copies the test's mounts).
    void prepare(Fault fault)
    {
        ASSERT_TRUE(QDir().mkpath(modeDir()));
        hold({{0, "a"}, {1, "b"}, {2, "c"}, {3, "x"}});
        switch (fault) {
        case Fault::FullDisk:
            mount("tmpfs", "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0755");
            plant("u2", "a b c");
            plant("v", "x");
            fillUp();
            break;
        case Fault::ReadOnly:
            plant("u2", "a b c");
            plant("v", "x");
            mount(modeDir(), nullptr, MS_BIND, nullptr);
            ASSERT_EQ(::mount(nullptr, modeDir().toUtf8().constData(), nullptr,
                              MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                      0);
            break;
        case Fault::Link:
            writeOutside("a b c");
            linkAt("u2", outside());
            plant("v", "x");
            break;
        case Fault::DanglingLink:
            linkAt("u2", modesParent() + QStringLiteral("/../nowhere"));
            plant("v", "x");
            break;
        case Fault::Directory:
            ASSERT_TRUE(QDir().mkpath(modeDir() + QStringLiteral("u2")));
            plant("v", "x");
            break;
        }
        startService();
    }

    void mount(const QString &source, const char *type, unsigned long flags, const char *options)
    {
        ASSERT_EQ(::mount(source.toUtf8().constData(), modeDir().toUtf8().constData(), type, flags,
                          options),
                  0)
            << "mount " << source.toStdString();
        m_mounted = true;
    }

    // Fills the small file system until a write fails.
    void fillUp()
    {
        QFile filler(modeDir() + QStringLiteral(".filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(1024, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        QFile probe(modeDir() + QStringLiteral(".probe"));
        ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
        EXPECT_FALSE(probe.write("x") == 1 && probe.flush()) << "the file system is not full";
        probe.close();
        QFile::remove(probe.fileName());
    }

    void writeOutside(const QByteArray &content)
    {
        QFile f(outside());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(content), content.size());
    }

    QByteArray readOutside()
    {
        QFile f(outside());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }

    void linkAt(const QString &id, const QString &target)
    {
        ASSERT_EQ(::symlink(target.toUtf8().constData(), (modeDir() + id).toUtf8().constData()), 0);
    }

    // The entries of the mode directory other than the test's own filler.
    QStringList entries()
    {
        QStringList names = QDir(modeDir()).entryList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral(".filler"));
        names.sort();
        return names;
    }

    void run(Op op)
    {
        switch (op) {
        case Op::Enroll:
            dongle().setTouchesPerEnroll(1);
            dongle().tap(1);
            callOk("Enroll", {QString("u2"), QString("n")});
            ASSERT_TRUE(waitForSignals(2));
            break;
        case Op::AddFinger:
            callOk("addFingerSlot", {QString("u2"), QString("n")});
            break;
        case Op::Delete:
            callOk("DeleteFinger", {QString("u2"), QString("b")});
            break;
        case Op::Rename:
            callOk("RenameFinger", {QString("u2"), QString("a"), QString("z")});
            break;
        case Op::DeleteAll:
            callOk("DeleteAllFingers", {QString("u2")});
            break;
        case Op::List:
            m_listed = listFingers("u2");
            break;
        }
    }

    QStringList m_listed;

private:
    bool m_mounted = false;
};

struct FaultCase {
    Fault fault;
    Op op;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << faultName(c.fault) << "_" << opName(c.op);
}

class StoreFaults : public StoreFaultTest, public ::testing::WithParamInterface<FaultCase>
{
};

// Whatever the request, a file it cannot change stays as it was, the dongle
// keeps every template, and nothing but the user's files is left behind.
TEST_P(StoreFaults, NothingChangesOnlyHalfWay)
{
    const FaultCase &c = GetParam();
    prepare(c.fault);
    if (HasFailure())
        return;
    const QStringList before = entries();

    run(c.op);

    EXPECT_EQ(held(), (Held{{0, "a"}, {1, "b"}, {2, "c"}, {3, "x"}}));
    EXPECT_EQ(entries(), before) << "no temporary file, no new file";
    EXPECT_EQ(file("v"), FileState("x"));
    switch (c.fault) {
    case Fault::FullDisk:
    case Fault::ReadOnly:
        EXPECT_EQ(file("u2"), FileState("a b c"));
        break;
    case Fault::Link:
        EXPECT_TRUE(QFileInfo(modeDir() + "u2").isSymLink());
        EXPECT_EQ(readOutside(), QByteArray("a b c"));
        break;
    case Fault::DanglingLink:
        EXPECT_TRUE(QFileInfo(modeDir() + "u2").isSymLink());
        EXPECT_FALSE(QFileInfo::exists(modesParent() + "/../nowhere")) << "created through a link";
        break;
    case Fault::Directory:
        EXPECT_TRUE(QFileInfo(modeDir() + "u2").isDir());
        break;
    }

    const auto seen = settle();
    if (c.op == Op::Enroll) {
        // The template made for the name is deleted again: no finger that no
        // list names, and no completion for a name that is nowhere.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].code, 2);
        EXPECT_EQ(seen[1].member, QStringLiteral("EnrollStatus"));
        EXPECT_EQ(seen[1].id, QStringLiteral("u2"));
        EXPECT_EQ(seen[1].code, 1);
        EXPECT_EQ(seen[1].msg, kOpenFailed);
        EXPECT_TRUE(QDir(stateDir()).entryList(QDir::Files).isEmpty()) << "record left";
    } else {
        EXPECT_TRUE(seen.empty());
    }
    if (c.op == Op::List) {
        const bool readable = c.fault == Fault::FullDisk || c.fault == Fault::ReadOnly;
        EXPECT_EQ(m_listed, readable ? QStringList({"a", "b", "c"}) : QStringList());
    }
}

std::vector<FaultCase> allCases()
{
    std::vector<FaultCase> out;
    for (Fault f :
         {Fault::FullDisk, Fault::ReadOnly, Fault::Link, Fault::DanglingLink, Fault::Directory}) {
        for (Op o : {Op::Enroll, Op::AddFinger, Op::Delete, Op::Rename, Op::DeleteAll, Op::List}) {
            // Removing a file takes no room: that delete goes through (below).
            if (!(f == Fault::FullDisk && o == Op::DeleteAll))
                out.push_back({f, o});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreFaults, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             return std::string(faultName(info.param.fault)) + "_" +
                                    opName(info.param.op);
                         });

TEST_F(StoreFaultTest, OnAFullDiskRemovingAUserStillWorks)
{
    prepare(Fault::FullDisk);
    callOk("DeleteAllFingers", {QString("u2")});
    EXPECT_EQ(file("u2"), std::nullopt);
    EXPECT_EQ(held(), (Held{{3, "x"}}));
}

// An enrollment for a user whose directory went away is not reported as
// complete, and its template goes again.
TEST_F(StoreFaultTest, RemovedModeDirectoryFailsTheEnrollment)
{
    plant("v", "x");
    startService();
    ASSERT_TRUE(QDir(modeDir()).removeRecursively());
    run(Op::Enroll);
    const auto seen = settle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].code, 1);
    EXPECT_EQ(seen[1].msg, kOpenFailed);
    EXPECT_TRUE(held().empty());
    EXPECT_FALSE(QDir(modeDir()).exists());
}

// With the mode directory gone every user has no file: the listing is empty
// and a delete by name removes the template nobody lists any more.
TEST_F(StoreFaultTest, RemovedModeDirectoryReadsAsNoFile)
{
    plant("v", "x");
    hold({{0, "x"}});
    startService();
    ASSERT_TRUE(QDir(modeDir()).removeRecursively());

    EXPECT_EQ(listFingers("v"), QStringList{});
    callOk("DeleteFinger", {QString("v"), QString("x")});
    EXPECT_TRUE(held().empty());
    EXPECT_FALSE(QDir(modeDir()).exists());
}

// Entries a request does not change are written back as the bytes they were,
// even when they are not UTF-8.
TEST_F(StoreFaultTest, UntouchedEntriesKeepTheirBytes)
{
    plant("u", "caf\xe9 a b \xff\xfe");
    hold({{0, "a"}, {1, "b"}});
    startService();

    callOk("DeleteFinger", {QString("u"), QString("a")});
    EXPECT_EQ(file("u"), FileState("caf\xe9 b \xff\xfe"));
    callOk("RenameFinger", {QString("u"), QString("b"), QString("z")});
    EXPECT_EQ(file("u"), FileState("caf\xe9 z \xff\xfe"));
    callOk("addFingerSlot", {QString("u"), QString("n")});
    EXPECT_EQ(file("u"), FileState("caf\xe9 z \xff\xfe n"));
    EXPECT_EQ(held(), (Held{{1, "z"}}));
}

// An id longer than a file name can be is refused before the dongle is used.
TEST_F(StoreFaultTest, IdLongerThanAFileNameIsRefusedUpFront)
{
    startService();
    const QString id(256, QLatin1Char('i'));
    dongle().tap(8);
    callOk("Enroll", {id, QString("n")});
    const auto seen = settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 1);
    EXPECT_EQ(seen[0].msg, kOpenFailed);
    EXPECT_TRUE(dongle().instructions().empty());
    EXPECT_TRUE(entries().isEmpty());
}

} // namespace
