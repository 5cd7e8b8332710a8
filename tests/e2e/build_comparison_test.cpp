// The same sources built twice (against Qt 5 and against Qt 6) make one
// program as far as anyone outside can tell. One scripted session runs
// against this build's program and against the program that
// VFP_COMPARED_SERVICE_BINARY names, each on its own bus, dongle and
// namespace, and what the two left behind is compared byte for byte: every
// message the service sent or was sent on the bus as dbus-monitor printed it
// (introspection, replies, error replies, signals), the command frames the
// dongle received, the files, the log of the service and of a second
// instance, and the exit status after SIGTERM.

#include "bus_names.h"
#include "child_process.h"
#include "service_fixture.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include <optional>
#include <thread>

namespace
{

using e2e::kInterface;
using e2e::kPath;
using e2e::kService;

const QString kBusName = QStringLiteral("org.freedesktop.DBus");
const QString kMarkerPrefix = QStringLiteral("vfp.comparison.marker.");

std::string str(const QString &s)
{
    return s.toStdString();
}

// What one session left behind, in the form in which the two are compared.
struct Transcript {
    QStringList bus; // the service's messages, normalised (see busMessages)
    QString log;
    QString secondInstanceLog;
    QStringList frames; // hex, one command frame each
    QStringList files;  // "path: bytes in hex" under the mode and state directories
    std::optional<int> exitStatus;
};

// Empty when the lists are equal, else the first place where they part.
std::string difference(const QStringList &a, const QStringList &b)
{
    qsizetype i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    if (i == a.size() && i == b.size()) {
        return {};
    }
    const auto around = [i](const QStringList &lines) {
        QString out;
        for (qsizetype k = std::max<qsizetype>(0, i - 3);
             k < std::min<qsizetype>(lines.size(), i + 3); ++k) {
            out += (k == i ? QStringLiteral("  > ") : QStringLiteral("    ")) + lines[k] +
                   QLatin1Char('\n');
        }
        return out.toStdString();
    };
    return "line " + std::to_string(i + 1) + " of " + std::to_string(a.size()) + " and " +
           std::to_string(b.size()) + "\nhere:\n" + around(a) + "there:\n" + around(b);
}

void expectSame(const char *what, const QStringList &here, const QStringList &there)
{
    const std::string d = difference(here, there);
    EXPECT_TRUE(d.empty()) << what << " differ at " << d;
}

// A log's lines by the function that wrote them, each function's in order.
// The worker threads write while the main thread does, so how their lines
// interleave may differ between two runs of one program; the lines and their
// order within one function may not.
QMap<QString, QStringList> linesByFunction(const QString &log)
{
    static const QRegularExpression function(QStringLiteral("^tavik\\[\\d+\\] ([\\w:~]+)"));
    QMap<QString, QStringList> out;
    for (const QString &line : log.split(QLatin1Char('\n'), Qt::KeepEmptyParts)) {
        const QString name = function.match(line).captured(1);
        out[name.isEmpty() ? QStringLiteral("(Qt's debug and warning channels)") : name] << line;
    }
    return out;
}

void expectSameLog(const char *what, const QString &here, const QString &there)
{
    const QMap<QString, QStringList> a = linesByFunction(here);
    const QMap<QString, QStringList> b = linesByFunction(there);
    EXPECT_EQ(str(a.keys().join(QLatin1Char(' '))), str(b.keys().join(QLatin1Char(' '))))
        << what << ": not the same functions wrote";
    for (auto it = a.begin(); it != a.end(); ++it) {
        const std::string d = difference(it.value(), b.value(it.key()));
        EXPECT_TRUE(d.empty()) << what << ", lines of \"" << str(it.key()) << "\", differ at " << d;
    }
}

QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Every file under `dir` with its bytes, sorted by path.
QStringList filesUnder(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        const QByteArray bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : "(unreadable)";
        out << QStringLiteral("%1: %2").arg(QDir(dir).relativeFilePath(path),
                                            QString::fromLatin1(bytes.toHex(' ')));
    }
    out.sort();
    return out;
}

// The messages between the marker calls `from` and `to` that the service
// (unique name `service`) sent, or that were sent to it, except its own
// traffic with the bus daemon. Bus-assigned names become "service" and
// "client", and times and serial numbers go: they differ from run to run.
QStringList busMessages(const QString &monitorLog, const QString &service, const QString &client,
                        const QString &from, const QString &to)
{
    static const QRegularExpression header(
        QStringLiteral("^(signal|method call|method return|error) time=\\S+ sender=(\\S+) -> "
                       "destination=(\\(null destination\\)|\\S+) (?:serial=\\d+ )?(.*)$"));
    static const QRegularExpression replySerial(QStringLiteral(" ?reply_serial=\\d+"));
    const auto role = [&](const QString &name) {
        return name == service  ? QStringLiteral("service")
               : name == client ? QStringLiteral("client")
                                : name;
    };
    const qsizetype begin = monitorLog.indexOf(QLatin1Char('"') + from + QLatin1Char('"'));
    const qsizetype end = monitorLog.indexOf(QLatin1Char('"') + to + QLatin1Char('"'));
    if (begin < 0 || end < begin) {
        ADD_FAILURE() << "the monitor missed a marker";
        return {};
    }
    const QStringList lines =
        monitorLog.mid(begin, end - begin).split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    QStringList out;
    bool keep = false;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = header.match(line);
        if (!m.hasMatch()) {
            if (keep) {
                out << line;
            }
            continue;
        }
        const QString sender = m.captured(2);
        const QString destination = m.captured(3);
        const bool ours = sender == service || destination == service || destination == kService;
        keep = ours && sender != kBusName && destination != kBusName;
        if (keep) {
            QString rest = m.captured(4);
            rest.remove(replySerial);
            out << QStringLiteral("%1 %2 -> %3 %4")
                       .arg(m.captured(1), role(sender), role(destination), rest);
        }
    }
    return out;
}

// One session against one program, on a test bed of its own.
class Session : public e2e::ServiceFixture
{
public:
    // An empty `binary`: the program the other end-to-end tests drive.
    explicit Session(QString binary) : m_binary(std::move(binary)) {}
    void TestBody() override {}

    Transcript run()
    {
        Transcript t;
        SetUp();
        if (!::testing::Test::HasFatalFailure()) {
            play(t);
        }
        TearDown();
        return t;
    }

protected:
    bool startServiceInSetUp() const override { return false; }
    QString serviceBinary() const override
    {
        return m_binary.isEmpty() ? ServiceFixture::serviceBinary() : m_binary;
    }

private:
    QDBusMessage callAt(const QString &path, const QString &interface, const QString &member,
                        const QList<QVariant> &args = {})
    {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, path, interface, member);
        m.setArguments(args);
        return bus().call(m, QDBus::Block, static_cast<int>(timeouts::kCall.count()));
    }

    // Asks the bus daemon about a name no one owns, until the monitor shows
    // the question: everything sent before it is then in the monitor's log.
    bool mark(const QString &marker)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeouts::kCall;
        while (std::chrono::steady_clock::now() < deadline && m_monitor.running()) {
            QDBusMessage ask =
                QDBusMessage::createMethodCall(kBusName, QStringLiteral("/org/freedesktop/DBus"),
                                               kBusName, QStringLiteral("NameHasOwner"));
            ask << marker;
            bus().call(ask, QDBus::Block, static_cast<int>(timeouts::kCall.count()));
            for (int i = 0; i < 20; ++i) {
                if (readFile(monitorLog()).contains(QLatin1Char('"') + marker + QLatin1Char('"'))) {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return false;
    }

    QString monitorLog() const { return m_scratch.filePath(QStringLiteral("monitor.log")); }

    // Waits for the first status signal of `member` that is not a progress
    // report, after the `seen` signals already there.
    e2e::BusSignal outcome(const QString &member, size_t seen)
    {
        for (size_t n = seen + 1; waitForSignals(n); ++n) {
            const e2e::BusSignal s = busSignals()[n - 1];
            if (s.member == member && s.code != 2) {
                return s;
            }
        }
        ADD_FAILURE() << "no " << str(member) << " outcome";
        return {};
    }

    void play(Transcript &t)
    {
        ASSERT_TRUE(m_monitor.start({"dbus-monitor", "--address", str(busAddress())},
                                    e2e::environmentWithout({"LD_PRELOAD"}), str(monitorLog())));
        ASSERT_TRUE(mark(kMarkerPrefix + QStringLiteral("start")))
            << "dbus-monitor did not come up";
        startService();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const QDBusReply<QString> owner = bus().interface()->serviceOwner(kService);
        ASSERT_TRUE(owner.isValid());
        // The test bed's calls while it waited for the service are not part
        // of the session.
        ASSERT_TRUE(mark(kMarkerPrefix + QStringLiteral("begin")));

        const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
        for (const QString &path :
             {QStringLiteral("/"), QStringLiteral("/com"), QStringLiteral("/com/nimbra"),
              QStringLiteral("/com/nimbra/test"), kPath, kPath + QStringLiteral("/none")}) {
            callAt(path, QStringLiteral("org.freedesktop.DBus.Introspectable"),
                   QStringLiteral("Introspect"));
        }
        callAt(kPath, properties, QStringLiteral("GetAll"), {kInterface});
        callAt(kPath, properties, QStringLiteral("Get"), {kInterface, QStringLiteral("Name")});
        callAt(kPath, properties, QStringLiteral("Get"), {kInterface, QStringLiteral("Nothing")});
        callAt(kPath, properties, QStringLiteral("Set"),
               {kInterface, QStringLiteral("State"), QVariant::fromValue(QDBusVariant(2))});
        callAt(kPath, QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        call(QStringLiteral("NoSuchMethod"));
        call(QStringLiteral("Enroll"), {1, 2});

        // Texts beyond ASCII, quotes and what QString::arg would substitute.
        const QString user = QStringLiteral("\u00e4lice");
        call(QStringLiteral("Claim"), {user, true});
        call(QStringLiteral("SendMessage"),
             {1, 5, QStringLiteral("%1 \"\u00f6\" \\ %2 \U0001F44D")});
        ASSERT_TRUE(waitForSignals(1));

        // Empty pieces and bytes that are not UTF-8, as a file may hold them.
        plantFile(QStringLiteral("bob"), QByteArray("a  b\xff c "));
        call(QStringLiteral("ListFingers"), {QStringLiteral("bob")});

        // Two enrollments under one name: the second is numbered.
        dongle().setTouchesPerEnroll(3);
        for (int i = 0; i < 2; ++i) {
            dongle().tap(3);
            call(QStringLiteral("Enroll"), {user, QStringLiteral("\u00c4pfel")});
            EXPECT_EQ(outcome(QStringLiteral("EnrollStatus"), busSignals().size()).code, 0);
        }
        call(QStringLiteral("ListFingers"), {user});

        dongle().tap(1, "\xc3\x84p1");
        call(QStringLiteral("Verify"), {QString()});
        EXPECT_EQ(outcome(QStringLiteral("VerifyStatus"), busSignals().size()).code, 0);

        call(QStringLiteral("RenameFinger"),
             {user, QStringLiteral("\u00c4p1"), QStringLiteral("\U0001F44Dthumb")});
        call(QStringLiteral("DeleteFinger"), {QStringLiteral("nobody"), QStringLiteral("x")});
        call(QStringLiteral("DeleteFinger"), {user, QStringLiteral("\u00c4pfel")});
        call(QStringLiteral("ListFingers"), {user});
        call(QStringLiteral("DeleteAllFingers"), {QStringLiteral("bob")});

        ASSERT_GT(startSecondInstance(), 0);
        EXPECT_TRUE(waitForSecondInstanceLog(QStringLiteral("dbus service already registered!")));
        t.exitStatus = terminateService(timeouts::kStop);
        ASSERT_TRUE(mark(kMarkerPrefix + QStringLiteral("end")));
        m_monitor.stop(timeouts::kStop);

        t.bus = busMessages(readFile(monitorLog()), owner.value(), bus().baseService(),
                            kMarkerPrefix + QStringLiteral("begin"),
                            kMarkerPrefix + QStringLiteral("end"));
        // Addresses differ from run to run; whether a pointer was null does not.
        static const QRegularExpression address(QStringLiteral("\\b(gp_\\w+)=0x[0-9a-f]+"));
        t.log = serviceLog().replace(address, QStringLiteral("\\1=(address)"));
        t.secondInstanceLog = secondInstanceLog();
        for (const sim::Frame &f : dongle().commands()) {
            t.frames << QString::fromLatin1(
                QByteArray(reinterpret_cast<const char *>(f.bytes.data()),
                           static_cast<int>(f.bytes.size()))
                    .toHex());
        }
        for (const QString &line : filesUnder(modeDir())) {
            t.files << QStringLiteral("modes/") + line;
        }
        for (const QString &line : filesUnder(stateDir())) {
            t.files << QStringLiteral("state/") + line;
        }
    }

    QString m_binary;
    QTemporaryDir m_scratch;
    e2e::ChildProcess m_monitor;
};

TEST(TwoBuilds, OneSessionLooksTheSameOnTheBusOnTheDongleOnDiskAndInTheLog)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service runs in a private mount namespace";
    }
    const QByteArray compared = qgetenv("VFP_COMPARED_SERVICE_BINARY");
    if (compared.isEmpty()) {
        GTEST_SKIP() << "VFP_COMPARED_SERVICE_BINARY names no second build to compare with";
    }
    Session here{QString()};
    const Transcript a = here.run();
    ASSERT_FALSE(HasFatalFailure());
    Session there(QString::fromLocal8Bit(compared));
    const Transcript b = there.run();
    ASSERT_FALSE(HasFatalFailure());

    // Two sessions that both did nothing would agree as well.
    EXPECT_TRUE(a.bus.contains(
        QStringLiteral("signal service -> (null destination) path=/com/nimbra/test/VFingerprint; "
                       "interface=com.nimbra.test.VFingerprint; member=EnrollStatus")));
    EXPECT_TRUE(a.log.contains(QStringLiteral("tavik SendMessage")));
    EXPECT_TRUE(a.secondInstanceLog.contains(QStringLiteral("already registered")));
    EXPECT_EQ(a.exitStatus, std::optional<int>(0));
    EXPECT_FALSE(a.frames.isEmpty());
    EXPECT_FALSE(a.files.isEmpty());

    expectSame("messages on the bus", a.bus, b.bus);
    expectSameLog("the service's logs", a.log, b.log);
    expectSameLog("the second instance's logs", a.secondInstanceLog, b.secondInstanceLog);
    expectSame("frames the dongle received", a.frames, b.frames);
    expectSame("files", a.files, b.files);
    EXPECT_EQ(a.exitStatus, b.exitStatus);
}

} // namespace
