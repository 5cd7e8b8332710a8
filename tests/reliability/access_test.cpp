// Who may use the service and where its ids may lead: with the installed bus
// policy a caller that is not root is refused every method and property, and
// ids that are not plain file names never reach a file outside the mode
// directory.

#include "reliability_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>

namespace
{

using namespace rel;

// Runs the service behind the reliability directory's policy-bus.conf, so the bus itself applies
// the installed policy; each refusal seen by an unprivileged caller is then set against what the
// fixture's own connection, as root, still gets.
class PolicyAccess : public e2e::ServiceFixture
{
protected:
    QString busConfigFile() const override
    {
        return QStringLiteral(VFP_RELIABILITY_DIR "/policy-bus.conf");
    }

    // dbus-send as the unprivileged user "nobody"; returns its error text.
    QString callAsNobody(const QStringList &target)
    {
        QProcess p;
        // setpriv drops to uid and gid 65534 with no supplementary groups before running
        // dbus-send, so no group can admit the caller; `target` is appended after the object path,
        // its first entry the interface.member and the rest typed arguments.
        p.start(QStringLiteral("setpriv"),
                QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                            QStringLiteral("--clear-groups"), QStringLiteral("dbus-send"),
                            QStringLiteral("--bus=") + busAddress(),
                            QStringLiteral("--print-reply"), QStringLiteral("--reply-timeout=5000"),
                            QStringLiteral("--dest=com.nimbra.test.VFingerprint"),
                            QStringLiteral("/com/nimbra/test/VFingerprint")} +
                    target);
        // waitForFinished takes milliseconds as an int; a dbus-send that hangs fails this
        // expectation instead of blocking the test.
        EXPECT_TRUE(p.waitForFinished(static_cast<int>(timeouts::kCall.count())));
        // A zero exit means the call was answered; the reply printed by --print-reply is shown to
        // tell which member got through.
        EXPECT_NE(p.exitCode(), 0) << target.join(' ').toStdString()
                                   << " was answered: " << p.readAllStandardOutput().toStdString();
        // The bus puts the error name, such as AccessDenied, on stderr, which the caller searches.
        return QString::fromUtf8(p.readAllStandardError());
    }
};

TEST_F(PolicyAccess, NonRootCallerIsRefusedEveryMethodAndProperty)
{
    // The bus socket lies in the test's private directory.
    const QString root = QFileInfo(modesParent()).path();
    // Execute for others lets uid 65534 reach the socket, so a refusal below comes from the policy
    // and not from a failed connect.
    ASSERT_TRUE(QFile::setPermissions(root, QFile::permissions(root) | QFile::ExeOther));
    // The planted list "a" for user "u" is what the refused Delete, Rename and Enroll calls would
    // change; it is checked again after the loop.
    plantFile(QStringLiteral("u"), "a");
    const QString iface = QStringLiteral("com.nimbra.test.VFingerprint.");
    const QString props = QStringLiteral("org.freedesktop.DBus.Properties.");
    // Each method of the interface, each Properties call including Set on State, and Introspect;
    // the arguments only need the right types for the bus to reach its policy decision.
    const QList<QStringList> targets = {
        {iface + "Claim", "string:x", "boolean:true"},
        {iface + "Enroll", "string:u", "string:n"},
        {iface + "StopEnroll"},
        {iface + "Verify", "string:"},
        {iface + "StopVerify"},
        {iface + "DeleteFinger", "string:u", "string:a"},
        {iface + "DeleteAllFingers", "string:u"},
        {iface + "ListFingers", "string:u"},
        {iface + "RenameFinger", "string:u", "string:a", "string:b"},
        {iface + "SendMessage", "int32:1", "int32:0", "string:x"},
        {iface + "addFingerSlot", "string:u", "string:z"},
        {props + "Get", "string:com.nimbra.test.VFingerprint", "string:Name"},
        {props + "Get", "string:com.nimbra.test.VFingerprint", "string:State"},
        {props + "GetAll", "string:com.nimbra.test.VFingerprint"},
        {props + "Set", "string:com.nimbra.test.VFingerprint", "string:State", "variant:int32:2"},
        {QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")},
    };
    for (const QStringList &t : targets) {
        EXPECT_TRUE(callAsNobody(t).contains(QLatin1String("AccessDenied")))
            << t.join(' ').toStdString();
    }
    // None of them reached the service; root still may.
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(fileBytes(QStringLiteral("u")), QByteArray("a"));
    // Member names are matched as substrings of the service's log, which names each member it
    // handles.
    for (const char *member : {"Claim()", "Enroll()", "DeleteAllFingers()", "SendMessage",
                               "addFingerSlot()", "RenameFinger()", "ListFingers()"}) {
        EXPECT_FALSE(serviceLog().contains(QLatin1String(member))) << member;
    }
    // Root's ListFingers still answers, so the refusals come from the caller's identity and not
    // from the methods.
    EXPECT_EQ(listFingers(QStringLiteral("u")), QStringList{QStringLiteral("a")});
}

// Every file under the test's directory with its bytes, the service's own
// logs and scratch space aside.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> files;
    // Hidden and System take in dot files and sockets, so a file written under any name shows up
    // in the comparison.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The key keeps its leading slash: root "/t" and path "/t/outside/victim" give
        // "/outside/victim", which the skip checks below rely on.
        const QString rel = path.mid(root.size());
        if (rel.startsWith(QLatin1String("/ns-")) || rel.endsWith(QLatin1String(".log")) ||
            rel == QLatin1String("/bus")) {
            continue;
        }
        QFile f(path);
        // A file that cannot be opened still gets a marker value, so it takes part in the
        // comparison.
        files.insert(rel, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>"));
    }
    return files;
}

class IdPaths : public e2e::ServiceFixture
{
};

TEST_F(IdPaths, IdsThatAreNoPlainFileNameReachNothingOutside)
{
    const QString root = QFileInfo(modesParent()).path();
    ASSERT_TRUE(QDir().mkpath(root + "/outside"));
    // One target lies outside the modes tree and one, "x", beside the mode directory; both hold
    // SECRET so any read that reaches the log shows up.
    const QString absolute = root + "/outside/victim";
    {
        QFile victim(absolute);
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
        victim.write("SECRET-ABS");
        QFile beside(modesParent() + "/x");
        ASSERT_TRUE(beside.open(QIODevice::WriteOnly));
        beside.write("SECRET-X");
    }
    // With a real file at a/b, an id joined onto the mode directory as a path would find something
    // to read or change.
    ASSERT_TRUE(QDir().mkpath(modeDir() + "a"));
    plantFile(QStringLiteral("a/b"), "SECRET-AB");
    plantFile(QStringLiteral("plain"), "keep");
    // The finger "keep" matches fid 0, so a verification that read a file listing "keep" could
    // succeed.
    dongle().addTemplate(0, "keep");
    dongle().putFinger("keep");
    const QMap<QString, QByteArray> before = snapshot(root);

    // Parent, current, one level up, a nested path, an absolute path, a path back into the tree, a
    // host file, and the empty id.
    const QStringList ids = {QStringLiteral(".."),
                             QStringLiteral("."),
                             QStringLiteral("../x"),
                             QStringLiteral("a/b"),
                             absolute,
                             QStringLiteral("../../modes/x"),
                             QStringLiteral("/etc/passwd"),
                             QString()};
    for (const QString &id : ids) {
        EXPECT_TRUE(listFingers(id).isEmpty()) << id.toStdString();
        if (id == QLatin1String("/etc/passwd")) {
            continue; // read only: nothing below may write to the host's files
        }
        // The replies are not looked at; only the files compared at the end count.
        call(QStringLiteral("addFingerSlot"), {id, QStringLiteral("added")});
        call(QStringLiteral("RenameFinger"),
             {id, QStringLiteral("old"), QStringLiteral("renamed")});
        call(QStringLiteral("DeleteFinger"), {id, QStringLiteral("gone")});
        call(QStringLiteral("DeleteAllFingers"), {id});
        // Cleared so that the single EnrollStatus counted below belongs to this id.
        clearSignals();
        call(QStringLiteral("Enroll"), {id, QStringLiteral("fresh")});
        const auto refused = only(settle(), "EnrollStatus");
        ASSERT_EQ(refused.size(), 1u) << id.toStdString();
        // Code 1 means the enrollment was refused without a touch being taken.
        EXPECT_EQ(refused[0].code, 1);
        // A verification for such a user reads no file to check the match.
        call(QStringLiteral("Claim"), {id, true});
        call(QStringLiteral("Verify"), {QString()});
        ASSERT_TRUE(waitForSignals(1));
        // The verification is stopped before the next id claims the device.
        call(QStringLiteral("StopVerify"));
    }
    // Lets late signals and any writes land before the tree is compared byte for byte, victim, x
    // and a/b included.
    settle();
    EXPECT_EQ(snapshot(root), before);
    const QString log = serviceLog();
    EXPECT_FALSE(log.contains(QLatin1String("SECRET"))) << "a file outside was read";
    EXPECT_FALSE(log.contains(QLatin1String("root:x:0"))) << "/etc/passwd was read";
    EXPECT_EQ(fileBytes(QStringLiteral("plain")), QByteArray("keep"));
}

} // namespace
