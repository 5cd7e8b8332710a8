/*
 * Extends the service test bed so PAM programs can run inside a private machine and their bus
 * traffic can be observed. SetUp builds the machine, subscribes to the bus daemon's
 * NameOwnerChanged signal and starts a call monitor that writes to the machine's calls.log. It
 * then loads four templates into the dongle, plants each user's file, and takes baselines of calls
 * and connections. A test writes /etc/pam.d/vfp-test with useModuleArgs, starts pamtester with
 * startPamtester (which builds its command line and passes it to startInMachine), then reads what
 * happened through moduleCalls, serviceCalls and newConnections.
 */
#include "pam_fixture.h"

#include "bus_names.h"
#include "child_process.h"
#include "instructions.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace pamtest
{
namespace
{

// An unset variable and one set to the empty string both give the fallback.
std::string fromEnv(const char *name, const std::string &fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

// Splits VFP_PAM_EMULATOR into words using QProcess quoting rules; when the variable is unset the
// list is empty and programs start without an emulator prefix.
std::vector<std::string> emulatorCommand()
{
    std::vector<std::string> out;
    const QStringList words =
        QProcess::splitCommand(QString::fromStdString(fromEnv("VFP_PAM_EMULATOR", "")));
    for (const QString &w : words) {
        out.push_back(w.toStdString());
    }
    return out;
}

} // namespace

// Keeps every change in arrival order; newConnections reads this list incrementally using
// m_namesSeen, so entries are never removed.
void NameWatch::onNameOwnerChanged(const QString &name, const QString &oldOwner,
                                   const QString &newOwner)
{
    changes.push_back({name, oldOwner, newOwner});
}

void PamFixture::SetUp()
{
    e2e::ServiceFixture::SetUp();
    // If the base fixture skipped or failed, nothing below runs, and the machine and subscription
    // are never created.
    if (IsSkipped() || HasFailure()) {
        return;
    }
    m_machine = std::make_unique<TestMachine>();
    ASSERT_TRUE(m_machine->valid()) << "cannot write the private machine's files";
    ASSERT_TRUE(bus().connect(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), &m_names,
        SLOT(onNameOwnerChanged(QString, QString, QString))));

    // Every method call on the test bus is logged into the private machine's calls.log, which
    // moduleCalls reads later.
    ASSERT_TRUE(m_monitor.start(busAddress(), machine().path("calls.log")));

    // The slot numbers 0 to 3 hold the four named prints; a finger put without a name matches none
    // of them.
    dongle().addTemplate(0, kAliceFinger);
    dongle().addTemplate(1, kBobFinger);
    dongle().addTemplate(2, kLockerFinger);
    dongle().addTemplate(3, kOutsiderFinger);
    // Alice's file exists under her name and under her numeric uid, so rows using id=uid find a
    // listed finger; carol's file is planted with an empty entry.
    plantFile(QString::fromLatin1(kAlice.name), kAliceFinger);
    plantFile(QString::number(kAlice.uid), kAliceFinger);
    plantFile(QString::fromLatin1(kBob.name), kBobFinger);
    plantFile(QString::fromLatin1(kLocker.name), kLockerFinger);
    plantFile(QString::fromLatin1(kCarol.name), "");
    plantFile(QString::fromLatin1(kOutsider.name), kOutsiderFinger);
    syncWithService();
    // These two calls set the baselines: the monitor is synced, and the test bed's own connection
    // is consumed so that later newConnections calls report only the module's connections.
    moduleCalls();    // the monitor is up
    newConnections(); // the test bed's own
}

void PamFixture::TearDown()
{
    // The syslog is printed before the machine is reset, because the machine owns the log.
    if (m_machine && HasFailure()) {
        std::fprintf(stderr, "---- syslog of the private machine ----\n");
        for (const std::string &line : m_machine->logLines()) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    if (!IsSkipped()) {
        bus().disconnect(QStringLiteral("org.freedesktop.DBus"),
                         QStringLiteral("/org/freedesktop/DBus"),
                         QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"),
                         &m_names, SLOT(onNameOwnerChanged(QString, QString, QString)));
    }
    m_monitor.stop();
    // Session scopes are released before the base TearDown and before the machine they were
    // created for is reset.
    m_scopes.reset();
    e2e::ServiceFixture::TearDown();
    m_machine.reset();
}

std::string PamFixture::modulePath()
{
    return fromEnv("VFP_PAM_MODULE", VFP_PAM_MODULE_DEFAULT);
}

bool PamFixture::emulated()
{
    return !emulatorCommand().empty();
}

// Example: "unix:path=/tmp/b/bus,guid=ab" gives start just past "path=", end at the comma, and the
// result "/tmp/b/bus"; with no comma, mid(-1) takes the rest of the string.
std::string PamFixture::busSocketPath() const
{
    // "unix:path=/tmp/.../bus,guid=..."
    const QString address = busAddress();
    const QString key = QStringLiteral("path=");
    const int start = address.indexOf(key) + key.size();
    const int end = address.indexOf(QLatin1Char(','), start);
    return address.mid(start, end < 0 ? -1 : end - start).toStdString();
}

// Replaces only the first "{slow}", using whole seconds: if scaled returns 10000 ms unchanged,
// "timeout={slow}" becomes "timeout=10".
std::string PamFixture::withSlowTimeout(std::string args)
{
    const std::string slow = "{slow}";
    const size_t at = args.find(slow);
    if (at != std::string::npos) {
        args.replace(at, slow.size(), std::to_string(timeouts::scaled(10000).count() / 1000));
    }
    return args;
}

void PamFixture::useModuleArgs(const std::string &args)
{
    // The stack has a single auth line, so the module's result is pamtester's result.
    ASSERT_TRUE(machine().writePamService("vfp-test", "auth required " + modulePath() + " " +
                                                          withSlowTimeout(args) + "\n"));
}

std::vector<std::string> PamFixture::programEnvironment()
{
    // The test's own values for these variables would point the program at the wrong bus, or would
    // make every session look like an SSH session.
    return e2e::environmentWithout({"LD_PRELOAD", "UMOCKDEV_DIR", "DBUS_SYSTEM_BUS_ADDRESS",
                                    "DBUS_SESSION_BUS_ADDRESS", "SSH_CONNECTION", "SSH_CLIENT",
                                    "SSH_TTY", "VFP_PAM_NS_INSIDE"});
}

std::unique_ptr<ProgramRun> PamFixture::startInMachine(const std::vector<std::string> &command,
                                                       const PamtesterRun &how,
                                                       const std::string &input)
{
    // The launcher takes the etc directory, the bus socket path ("-" means no socket is mounted)
    // and the log socket; any session wrapper, setpriv and the command follow it in that order.
    std::vector<std::string> argv = {VFP_PAM_NS_LAUNCHER, machine().etcDir(),
                                     how.busSocket ? busSocketPath() : "-", machine().logSocket()};
    if (how.session != LoginSession::None) {
        // Each run's session is in its own namespace's /run: one id serves all.
        const std::string id = "c7";
        // Scopes are created lazily on the first run that needs a session, and are reset in
        // TearDown.
        if (!m_scopes) {
            m_scopes = std::make_unique<SessionScopes>();
        }
        const std::string scope = m_scopes->create(id);
        EXPECT_FALSE(scope.empty()) << "no session scope in " << SessionScopes::hierarchy();
        argv.insert(argv.end(), {VFP_PAM_IN_LOGIN_SESSION, id,
                                 how.session == LoginSession::Remote ? "remote" : "local",
                                 std::to_string(how.runAs ? how.runAs->uid : 0), scope});
    }
    if (how.runAs) {
        const std::string id = std::to_string(how.runAs->uid);
        argv.insert(argv.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--init-groups"});
    }
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<std::string> env = programEnvironment();
    env.insert(env.end(), how.env.begin(), how.env.end());
    // The counter gives each run of a test a distinct name, even when runs share a tag.
    auto run =
        std::make_unique<ProgramRun>(machine().etcDir(), how.tag + "-" + std::to_string(++m_runs));
    EXPECT_TRUE(run->start(argv, env, input)) << "cannot start " << command.front();
    return run;
}

std::unique_ptr<ProgramRun> PamFixture::startPamtester(const PamtesterRun &run)
{
    std::vector<std::string> command = emulatorCommand();
    // pamtester's argv is the optional emulator words, then pamtester -v, then the row's options,
    // then the service, user and operation, in that order.
    command.push_back(fromEnv("VFP_PAMTESTER", "pamtester"));
    command.push_back("-v");
    command.insert(command.end(), run.options.begin(), run.options.end());
    command.insert(command.end(), {"vfp-test", run.user, run.operation});
    return startInMachine(command, run);
}

void PamFixture::syncWithService()
{
    // A property read is a round trip: its reply comes after the service has handled everything
    // sent before it. processEvents then delivers any queued signals, even when the service is
    // down.
    if (serviceRunning()) {
        property(QStringLiteral("Name"));
    }
    QCoreApplication::processEvents();
}

int PamFixture::serviceLogCount(const char *needle)
{
    syncWithService();
    return serviceLog().count(QString::fromLatin1(needle));
}

std::vector<SeenCall> PamFixture::moduleCalls()
{
    // The marker call goes through the bus, so once the monitor has logged it, every earlier call
    // is in the log too.
    const bool synced = m_monitor.sync(
        [this](const QString &marker) { bus().interface()->isServiceRegistered(marker); });
    EXPECT_TRUE(synced) << "the bus monitor did not catch up";
    const std::string self = bus().baseService().toStdString();
    std::vector<SeenCall> out;
    for (const SeenCall &c : m_monitor.calls()) {
        if (c.sender != self) {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<SeenCall> PamFixture::serviceCalls(const char *member, size_t skip)
{
    std::vector<SeenCall> out;
    for (const SeenCall &c : moduleCalls()) {
        // Calls to the bus daemon are excluded; skip is clamped, so skipping 5 of 3 matching calls
        // gives an empty list.
        if (c.member == member && c.destination.rfind("org.freedesktop.DBus", 0) != 0) {
            out.push_back(c);
        }
    }
    out.erase(out.begin(), out.begin() + static_cast<long>(std::min(skip, out.size())));
    return out;
}

bool PamFixture::waitForServiceCalls(const char *member, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + timeouts::kCall;
    // Polls every 20 ms until the deadline; the final sync makes sure the service has handled the
    // calls, not just that the bus saw them.
    while (serviceCalls(member).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The service reads its calls in the order the bus routed them: it has
    // handled those once it answers the test bed's next one.
    syncWithService();
    return true;
}

QString PamFixture::serviceOwner()
{
    const QDBusReply<QString> owner = bus().interface()->serviceOwner(e2e::kService);
    // An empty string means the service name currently has no owner.
    return owner.isValid() ? owner.value() : QString();
}

std::vector<QString> PamFixture::newConnections()
{
    // A round trip to the bus daemon: every change it announced before the
    // reply is then in the queue.
    bus().interface()->serviceOwner(QStringLiteral("org.freedesktop.DBus"));
    QCoreApplication::processEvents();
    std::vector<QString> out;
    for (; m_namesSeen < m_names.changes.size(); ++m_namesSeen) {
        const NameWatch::Change &c = m_names.changes[m_namesSeen];
        // Only unique names (starting with ':') with no previous owner count, that is, arrivals;
        // departures and well-known names are skipped.
        if (c.name.startsWith(QLatin1Char(':')) && c.oldOwner.isEmpty()) {
            out.push_back(c.name);
        }
    }
    return out;
}

void PamFixture::forgeVerifyStatus(const QString &destination, const QString &id, int code)
{
    QDBusMessage forged =
        QDBusMessage::createSignal(e2e::kPath, e2e::kInterface, QStringLiteral("VerifyStatus"));
    // An empty destination broadcasts the signal; otherwise it is addressed to that one
    // connection. Either way it comes from the test's own connection.
    if (!destination.isEmpty()) {
        forged = QDBusMessage::createTargetedSignal(destination, e2e::kPath, e2e::kInterface,
                                                    QStringLiteral("VerifyStatus"));
    }
    forged << id << code << QString();
    EXPECT_TRUE(bus().send(forged));
}

size_t PamFixture::touchPolls()
{
    const std::vector<uint8_t> all = dongle().instructions();
    // Counts every touch-poll instruction the dongle has received so far; comparing two counts
    // shows whether polling continued in between.
    return static_cast<size_t>(std::count(all.begin(), all.end(), sim::ins::kTouchPoll));
}

} // namespace pamtest
