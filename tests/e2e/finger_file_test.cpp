// The finger name files as clients and the file system see them: what
// ListFingers returns for given bytes, and the bytes addFingerSlot leaves.

#include "service_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <optional>

namespace
{

// Every file and directory below root with the content of each file.
std::map<QString, QByteArray> snapshot(const QString &root)
{
    // Directories and unreadable files get marker values, so they still count in a comparison, and
    // std::map keeps keys sorted, so two snapshots compare equal regardless of iteration order.
    std::map<QString, QByteArray> out;
    // Hidden and System are included so dotfiles and special files left behind also show up as
    // differences.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (QFileInfo(path).isDir()) {
            out[path] = QByteArrayLiteral("<dir>");
        } else if (file.open(QIODevice::ReadOnly)) {
            out[path] = file.readAll();
        } else {
            out[path] = QByteArrayLiteral("<unreadable>");
        }
    }
    return out;
}

// Creates any missing parent directories first; the ASSERTs end only this helper, so a failure
// here still lets the calling test continue.
void writeHostFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

class FingerFileTest : public e2e::ServiceFixture
{
protected:
    void addFinger(const QString &id, const QString &finger)
    {
        // The reply is not checked; each test judges the call only by the bytes and files it
        // leaves.
        call("addFingerSlot", {id, finger});
    }
};

struct ReadCase {
    const char *id;
    std::optional<QByteArray> content; // none: no file
    QStringList names;
};

TEST_F(FingerFileTest, ListFingersSplitsAtEveryBlank)
{
    const std::vector<ReadCase> cases = {
        {"no-file", std::nullopt, {}},
        {"empty", QByteArray(""), {""}},
        {"one", QByteArray("a"), {"a"}},
        {"two", QByteArray("a b"), {"a", "b"}},
        {"leading", QByteArray(" a"), {"", "a"}},
        {"trailing", QByteArray("a "), {"a", ""}},
        {"double", QByteArray("a  b"), {"a", "", "b"}},
        {"only-blank", QByteArray(" "), {"", ""}},
        {"repeated", QByteArray("a b a"), {"a", "b", "a"}},
        {"line-break", QByteArray("a\nb c"), {"a\nb", "c"}},
        {"tab", QByteArray("a\tb"), {"a\tb"}},
        {"utf8",
         QByteArray("Daumen-\xc3\xa4 \xe6\x8c\x87"),
         {QString::fromUtf8("Daumen-\xc3\xa4"), QString::fromUtf8("\xe6\x8c\x87")}},
        {"\xc3\xbc-user", QByteArray("x"), {"x"}},
    };
    // Every file is planted before any is read, so each read runs with all the other ids' files
    // already present.
    for (const ReadCase &c : cases) {
        if (c.content) {
            plantFile(QString::fromUtf8(c.id), *c.content);
        }
    }
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromUtf8(c.id);
        EXPECT_EQ(listFingers(id), c.names);
        // Listing must neither create a missing file nor change an existing one.
        EXPECT_EQ(fileExists(id), c.content.has_value());
        if (c.content) {
            EXPECT_EQ(fileBytes(id), *c.content);
        }
    }
}

// Ids that would name the mode directory, its parent or a path elsewhere read
// nothing and have nothing written for them.
TEST_F(FingerFileTest, IdsThatNameNoFileReadAndWriteNothing)
{
    // These give "../x", "a/b" and "./a1" real files to reach if such ids were resolved as paths.
    writeHostFile(modesParent() + "/x", "x1 x2");
    writeHostFile(modeDir() + "a/b", "ab");
    plantFile("a1", "kept");
    // The snapshot is taken after planting, so any file the loop writes or creates shows up as a
    // difference.
    const auto before = snapshot(modesParent());

    for (const char *id : {"", ".", "..", "a/b", "../x", "a/", "./a1"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(listFingers(QString::fromUtf8(id)), QStringList());
        addFinger(QString::fromUtf8(id), "n1");
    }
    EXPECT_EQ(snapshot(modesParent()), before);
}

TEST_F(FingerFileTest, AddFingerSlotWritesTheNamesByteForByte)
{
    addFinger("u1", "f1");
    EXPECT_EQ(fileBytes("u1"), QByteArray("f1"));
    addFinger("u1", "f2");
    // Each append adds one space and the name; a repeated name such as f1 is stored again, not
    // dropped.
    EXPECT_EQ(fileBytes("u1"), QByteArray("f1 f2"));
    addFinger("u1", "f1");
    EXPECT_EQ(fileBytes("u1"), QByteArray("f1 f2 f1"));
    EXPECT_EQ(listFingers("u1"), (QStringList{"f1", "f2", "f1"}));
    EXPECT_TRUE(waitForLog("TestDbusService::addFingerSlot(). fd size=3.\n"));

    // An empty file still counts as one empty name, so appending gives " f1", which lists as ""
    // and "f1".
    plantFile("u2", "");
    addFinger("u2", "f1");
    EXPECT_EQ(fileBytes("u2"), QByteArray(" f1"));
    EXPECT_EQ(listFingers("u2"), (QStringList{"", "f1"}));

    const QString utf8Name = QString::fromUtf8("Zeige\xc3\xa4\xe6\x8c\x87");
    addFinger("u3", utf8Name);
    EXPECT_EQ(fileBytes("u3"), utf8Name.toUtf8());
    EXPECT_EQ(listFingers("u3"), QStringList{utf8Name});

    // Only the names files: the rewrite leaves no temporary file behind.
    EXPECT_EQ(QDir(modeDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"u1", "u2", "u3"}));
}

TEST_F(FingerFileTest, RefusedNamesWriteNothing)
{
    plantFile("u1", "f1");
    const auto before = snapshot(modesParent());

    struct Refused {
        const char *id;
        const char *finger;
    };
    // Three cases have an empty id or an empty finger name; the other three have a finger name
    // containing a space, which matches the count of 3 checked below.
    for (const Refused &r : {Refused{"u1", ""}, Refused{"u2", ""}, Refused{"", "f1"},
                             Refused{"u1", "a b"}, Refused{"u3", "a b"}, Refused{"u3", " "}}) {
        SCOPED_TRACE(std::string(r.id) + "/" + r.finger);
        addFinger(r.id, r.finger);
    }
    EXPECT_EQ(snapshot(modesParent()), before);
    // The marker call adds a later log line, and waiting for it means the log lines from the
    // refused calls are already there when they are counted.
    listFingers("log-mark");
    ASSERT_TRUE(waitForLog("TestDbusService::ListFingers() start. id=log-mark\n"));
    EXPECT_EQ(serviceLog().count("TestDbusService::addFingerSlot(). finger name contains space.\n"),
              3);
}

} // namespace
