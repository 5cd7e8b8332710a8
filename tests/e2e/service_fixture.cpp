/*
 * Runs each test against its own dbus-daemon, simulated dongle and service process, keeping all of
 * that state in one Impl. SetUp makes the temporary root and mounted directory, plugs or unplugs
 * the dongle, starts the daemon and reads its address from a pipe, connects a signal-collecting
 * client and, by default, starts the service. startService waits until the bus name is owned and
 * the interface can be introspected. The service runs under the namespace launcher, which gets a
 * scratch directory, the host directory to mount and its mount point. TearDown stops the children,
 * then the client, the daemon and last the dongle, and removes the root.
 */
#include "service_fixture.h"

#include "bus_names.h"
#include "child_process.h"
#include "signal_collector.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace e2e
{
namespace
{

// Where the service looks for its directories inside its namespace.
const QString kModesMountPoint = QStringLiteral("/usr/share/nimbra-authentication/modes");
// Mount point used when modesParentExistsInSetUp() is false: the test directory then stands for
// the whole nimbra-authentication directory.
const QString kAuthMountPoint = QStringLiteral("/usr/share/nimbra-authentication");

// Runs the event loop for a short slice so bus traffic gets delivered.
void pumpEvents(std::chrono::milliseconds slice = std::chrono::milliseconds(5))
{
    // A nested loop quit by a single-shot timer delivers whatever bus traffic arrives during the
    // slice, then returns.
    QEventLoop loop;
    QTimer::singleShot(slice, &loop, &QEventLoop::quit);
    loop.exec();
}

// Processes pending events and tests done before checking the deadline, so a condition met at
// expiry still counts and a zero timeout tests it once; between tries it pumps 5 ms.
bool spinUntil(std::chrono::milliseconds timeout, const std::function<bool()> &done)
{
    QDeadlineTimer deadline(timeout.count());
    for (;;) {
        QCoreApplication::processEvents();
        if (done()) {
            return true;
        }
        if (deadline.hasExpired()) {
            return false;
        }
        pumpEvents();
    }
}

QString readText(const QString &path)
{
    QFile f(path);
    // An unopenable file reads as an empty string, so a log not yet written simply contains
    // nothing.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Reads the first line dbus-daemon prints on `fd`: the address it listens on.
QString readAddressLine(int fd, std::chrono::milliseconds timeout)
{
    QByteArray line;
    QDeadlineTimer deadline(timeout.count());
    // Keeps reading until a newline arrives; poll gets only the time left, and a timeout, poll
    // error, read error or end of file ends the loop early.
    while (!line.contains('\n') && !deadline.hasExpired()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.remainingTime())) <= 0) {
            break;
        }
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        // The address can arrive split over several reads, so pieces are joined before looking for
        // the newline.
        line.append(buf, static_cast<int>(n));
    }
    // Only the text before the first newline is the address; with no newline the result is empty,
    // which startBus treats as failure.
    return line.contains('\n') ? QString::fromUtf8(line.left(line.indexOf('\n'))) : QString();
}

std::string str(const QString &s)
{
    return s.toStdString();
}

} // namespace

struct ServiceFixture::Impl {
    // QTemporaryDir replaces the XXXXXX with a unique suffix; the whole tree is removed in
    // TearDown.
    QTemporaryDir root{QDir::tempPath() + QStringLiteral("/vfp-e2e-XXXXXX")};
    std::unique_ptr<sim::SimulatedDongle> dongle;
    ChildProcess daemon;
    QString busAddress;
    QString clientName;
    std::unique_ptr<QDBusConnection> client;
    SignalCollector collector;
    ChildProcess service;
    // Second instances, kept until stopAll; othersLog names only the latest one's log.
    std::vector<std::unique_ptr<ChildProcess>> others;
    QString othersLog;
    bool modesParentExists = true;
    int namespaces = 0;
    std::vector<std::string> serviceEnv;

    QString path(const QString &name) const { return root.filePath(name); }
    QString serviceLogPath() const { return path(QStringLiteral("service.log")); }
    // Mounted as the service's state directory, kept across restarts.
    QString stateDir() const { return path(QStringLiteral("state")); }
    // The host directory mounted in the service's namespace.
    QString mountedDir() const { return path(modesParentExists ? "modes" : "auth"); }
    // With the parent present, mountedDir is itself mounted as .../modes; otherwise it is mounted
    // one level higher and modes is its subdirectory, which may not exist yet.
    QString modesParent() const
    {
        return modesParentExists ? mountedDir() : mountedDir() + QStringLiteral("/modes");
    }

    bool startBus(const QString &config);
    bool connectClient();
    bool launch(ChildProcess &process, const QString &binary, const QString &logPath,
                const QByteArray &passwd);
    bool nameServed();
    void stopAll();
};

// The daemon writes its address to the pipe's write end, whose number goes into --print-address;
// the parent reads it from the read end.
bool ServiceFixture::Impl::startBus(const QString &config)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    const std::vector<std::string> argv = {
        "dbus-daemon",
        "--config-file=" + str(config),
        "--address=unix:path=" + str(path(QStringLiteral("bus"))),
        "--nofork",
        "--nopidfile",
        "--print-address=" + std::to_string(fds[1]),
    };
    // The parent's copy of the write end is closed right after the start, so once the daemon's
    // copy is gone a read sees end of file instead of waiting out kStart.
    const bool started = daemon.start(argv, environmentWithout({}),
                                      str(path(QStringLiteral("dbus-daemon.log"))), fds[1]);
    ::close(fds[1]);
    // The address is printed once the daemon listens.
    busAddress = started ? readAddressLine(fds[0], timeouts::kStart) : QString();
    ::close(fds[0]);
    return !busAddress.isEmpty();
}

bool ServiceFixture::Impl::connectClient()
{
    // Qt keys connections by name and hands back an existing one for a name in use, so each
    // connection gets a fresh number.
    static int counter = 0;
    clientName = QStringLiteral("vfp-e2e-client-%1").arg(++counter);
    client =
        std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(busAddress, clientName));
    // Signals are subscribed on this connection only after it is up; either step failing makes
    // SetUp fail.
    return client->isConnected() && collector.subscribe(*client);
}

bool ServiceFixture::Impl::launch(ChildProcess &process, const QString &binary,
                                  const QString &logPath, const QByteArray &passwd)
{
    // Command line: launcher, scratch directory, host directory to mount and where to mount it,
    // then the optional preload wrapper, the emulator's words and the binary.
    const QString scratch = path(QStringLiteral("ns-%1").arg(++namespaces));
    std::vector<std::string> argv = {
        VFP_NS_LAUNCHER,
        str(scratch),
        str(mountedDir()),
        str(modesParentExists ? kModesMountPoint : kAuthMountPoint),
    };
    // An emulator gets the preload on its own command line (for the guest);
    // a native binary gets it here, so that only the service is preloaded.
    const QStringList emulator =
        QProcess::splitCommand(QString::fromLocal8Bit(qgetenv("VFP_SERVICE_EMULATOR")));
    if (emulator.isEmpty()) {
        argv.insert(argv.end(), {"env", "LD_PRELOAD=libumockdev-preload.so.0"});
    }
    for (const QString &arg : emulator) {
        argv.push_back(str(arg));
    }
    argv.push_back(str(binary));

    // Where the log goes is the test's choice, not the environment's it runs in.
    std::vector<std::string> env =
        environmentWithout({"LD_PRELOAD", "UMOCKDEV_DIR", "DBUS_SYSTEM_BUS_ADDRESS",
                            "DBUS_SESSION_BUS_ADDRESS", "JOURNAL_STREAM", "VFINGERPRINT_LOG_ALL"});
    // The test's own assignments come after the filtered host environment and before the fixed
    // bus, dongle and state variables.
    env.insert(env.end(), serviceEnv.begin(), serviceEnv.end());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + str(busAddress));
    env.push_back("UMOCKDEV_DIR=" + dongle->umockdevDir());
    env.push_back("VFP_NS_STATE_DIR=" + str(stateDir()));
    // A non-empty user database is written to root/passwd, truncating any earlier one, and its
    // path handed over in VFP_NS_PASSWD; a failed write aborts the launch.
    if (!passwd.isEmpty()) {
        const QString file = path(QStringLiteral("passwd"));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(passwd) != passwd.size()) {
            return false;
        }
        env.push_back("VFP_NS_PASSWD=" + str(file));
    }
    return process.start(argv, env, str(logPath));
}

bool ServiceFixture::Impl::nameServed()
{
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    // First step: the daemon must report an owner for the service name.
    hasOwner << kService;
    const QDBusReply<bool> owned = client->call(hasOwner, QDBus::Block, timeouts::kCall.count());
    if (!owned.isValid() || !owned.value()) {
        return false;
    }
    // The name is taken just before the object is registered: wait for both.
    const QDBusMessage introspect = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Introspectable"),
        QStringLiteral("Introspect"));
    const QDBusReply<QString> xml = client->call(introspect, QDBus::Block, timeouts::kCall.count());
    // Introspection must list the interface; until then a call could reach the name before the
    // object exists.
    return xml.isValid() && xml.value().contains(kInterface);
}

// Order matters: the service processes end while the bus is still up, the client connection is
// dropped before the daemon goes, and the dongle is freed last.
void ServiceFixture::Impl::stopAll()
{
    for (auto &p : others) {
        EXPECT_TRUE(p->stop(timeouts::kStop)) << "second instance did not end";
    }
    EXPECT_TRUE(service.stop(timeouts::kStop)) << "service did not end";
    if (client) {
        client.reset();
        QDBusConnection::disconnectFromBus(clientName);
    }
    EXPECT_TRUE(daemon.stop(timeouts::kStop)) << "dbus-daemon did not end";
    // The dongle goes last: nothing may use it any more.
    dongle.reset();
}

void ServiceFixture::SetUp()
{
    // Skipping here leaves d null, which TearDown checks before touching anything.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service runs in a private mount namespace";
    }
    d = std::make_shared<Impl>();
    ASSERT_TRUE(d->root.isValid()) << "no temporary directory";
    // Read before mkpath, since mountedDir() depends on it.
    d->modesParentExists = modesParentExistsInSetUp();
    ASSERT_TRUE(QDir().mkpath(d->mountedDir()));

    d->dongle = std::make_unique<sim::SimulatedDongle>();
    // The dongle object always exists; only its plugged state depends on the override.
    if (!plugDongleInSetUp()) {
        d->dongle->unplug();
    }

    ASSERT_TRUE(d->startBus(busConfigFile()))
        << "dbus-daemon did not start: "
        << str(readText(d->path(QStringLiteral("dbus-daemon.log"))));
    ASSERT_TRUE(d->connectClient()) << "cannot connect to the test bus " << str(d->busAddress);

    if (startServiceInSetUp()) {
        startService();
    }
}

void ServiceFixture::TearDown()
{
    if (!d) {
        return;
    }
    // On failure the service's log is dumped to stderr before the processes are stopped.
    if (HasFailure()) {
        std::fprintf(stderr, "---- service log ----\n%s---- end of service log ----\n",
                     serviceLog().toUtf8().constData());
    }
    d->stopAll();
    const QString rootPath = d->root.path();
    EXPECT_TRUE(d->root.remove()) << "cannot remove " << str(rootPath);
    // The mounts lived in the children's namespaces only.
    EXPECT_FALSE(readText(QStringLiteral("/proc/self/mountinfo")).contains(rootPath));
    d.reset();
}

QString ServiceFixture::busConfigFile() const
{
    // The package test puts the installed bus policy in force this way.
    const QByteArray fromEnv = qgetenv("VFP_TEST_BUS_CONFIG");
    // An empty or unset variable falls back to the configuration built in.
    return fromEnv.isEmpty() ? QStringLiteral(VFP_BUS_CONFIG) : QString::fromLocal8Bit(fromEnv);
}

QString ServiceFixture::serviceBinary() const
{
    const QByteArray fromEnv = qgetenv("VFP_SERVICE_BINARY");
    return fromEnv.isEmpty() ? QStringLiteral(VFP_DEFAULT_SERVICE_BINARY)
                             : QString::fromLocal8Bit(fromEnv);
}

sim::SimulatedDongle &ServiceFixture::dongle()
{
    return *d->dongle;
}

void ServiceFixture::startService()
{
    ASSERT_FALSE(d->service.running()) << "the service is already running";
    ASSERT_TRUE(d->launch(d->service, serviceBinary(), d->serviceLogPath(), serviceUserDatabase()))
        << "cannot start the service";
    // Each check looks for an exit first, so a service that dies at start fails the test at once
    // instead of after kStart.
    bool exited = false;
    const bool served = spinUntil(timeouts::kStart, [this, &exited] {
        exited = !d->service.running();
        return exited || d->nameServed();
    });
    ASSERT_FALSE(exited) << "the service ended at start:\n" << str(serviceLog());
    ASSERT_TRUE(served) << "the service did not take its name:\n" << str(serviceLog());
}

qint64 ServiceFixture::startSecondInstance()
{
    d->others.push_back(std::make_unique<ChildProcess>());
    // The log is named from the count after the push, so the first second instance writes
    // second-1.log.
    d->othersLog = d->path(QStringLiteral("second-%1.log").arg(d->others.size()));
    const bool started =
        d->launch(*d->others.back(), serviceBinary(), d->othersLog, serviceUserDatabase());
    EXPECT_TRUE(started) << "cannot start a second instance";
    // -1 stands for a failed start, which the EXPECT_TRUE above has already reported.
    return started ? d->others.back()->pid() : -1;
}

QString ServiceFixture::secondInstanceLog() const
{
    return readText(d->othersLog);
}

bool ServiceFixture::secondInstanceRunning() const
{
    // Only the most recently started second instance is consulted; false when none was started.
    return !d->others.empty() && d->others.back()->running();
}

bool ServiceFixture::waitForSecondInstanceLog(const QString &text,
                                              std::chrono::milliseconds timeout)
{
    return spinUntil(timeout, [&] { return secondInstanceLog().contains(text); });
}

bool ServiceFixture::serviceRunning() const
{
    return d->service.running();
}

qint64 ServiceFixture::servicePid() const
{
    return d->service.pid();
}

void ServiceFixture::killService()
{
    EXPECT_TRUE(d->service.kill(timeouts::kStop)) << "the service did not end";
}

std::optional<int> ServiceFixture::terminateService(std::chrono::milliseconds wait)
{
    // A service still running after wait gives std::nullopt rather than an exit status.
    if (!d->service.terminate(wait))
        return std::nullopt;
    return d->service.exitStatus();
}

std::optional<int> ServiceFixture::waitForServiceExit(std::chrono::milliseconds wait)
{
    if (!d->service.waitForExit(wait))
        return std::nullopt;
    return d->service.exitStatus();
}

void ServiceFixture::stopBus()
{
    EXPECT_TRUE(d->daemon.kill(timeouts::kStop)) << "dbus-daemon did not end";
}

QString ServiceFixture::serviceLog() const
{
    return readText(d->serviceLogPath());
}

void ServiceFixture::setServiceEnvironment(const std::vector<std::string> &assignments)
{
    d->serviceEnv = assignments;
}

std::string ServiceFixture::serviceLogStream() const
{
    // The service appends to this file, so its inode stays the same.
    const std::string path = str(d->serviceLogPath());
    // O_CREAT makes the log file exist before the service first writes it, so its device and inode
    // can be read in advance.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st {
    };
    const bool known = fd >= 0 && ::fstat(fd, &st) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    EXPECT_TRUE(known) << "cannot create " << path;
    // Empty string when the file could not be opened or stat'ed, after the failure is recorded.
    return known ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) : std::string();
}

bool ServiceFixture::waitForLog(const QString &text, std::chrono::milliseconds timeout)
{
    return spinUntil(timeout, [&] { return serviceLog().contains(text); });
}

QString ServiceFixture::modeDir() const
{
    return d->modesParent() + QStringLiteral("/VFingerPrint/");
}

QString ServiceFixture::stateDir() const
{
    return d->stateDir() + QStringLiteral("/");
}

QString ServiceFixture::modesParent() const
{
    return d->modesParent();
}

void ServiceFixture::plantFile(const QString &id, const QByteArray &content)
{
    // The mode directory is created on demand, then the file is truncated and written whole.
    ASSERT_TRUE(QDir().mkpath(modeDir()));
    QFile f(modeDir() + id);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << str(f.fileName());
    ASSERT_EQ(f.write(content), content.size());
}

bool ServiceFixture::fileExists(const QString &id) const
{
    return QFileInfo::exists(modeDir() + id);
}

QByteArray ServiceFixture::fileBytes(const QString &id) const
{
    QFile f(modeDir() + id);
    // A missing file reads as empty bytes, the same as an empty file; fileExists tells the two
    // apart.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QDBusConnection &ServiceFixture::bus()
{
    return *d->client;
}

QString ServiceFixture::busAddress() const
{
    return d->busAddress;
}

QDBusMessage ServiceFixture::call(const QString &method, const QList<QVariant> &args,
                                  std::chrono::milliseconds timeout)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(args);
    // Blocks up to timeout; the reply comes back even when it is an error, for the caller to
    // inspect.
    return bus().call(message, QDBus::Block, static_cast<int>(timeout.count()));
}

QStringList ServiceFixture::listFingers(const QString &id)
{
    const QDBusMessage reply = call(QStringLiteral("ListFingers"), {id});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << str(reply.errorMessage());
    // value(0) gives an empty QVariant when the reply has no arguments, so an error reply yields
    // an empty list after the failed expectation.
    return reply.arguments().value(0).toStringList();
}

QVariant ServiceFixture::property(const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kInterface << name;
    const QDBusMessage reply = bus().call(get, QDBus::Block, timeouts::kCall.count());
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << str(reply.errorMessage());
    return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant();
}

QVariantMap ServiceFixture::allProperties()
{
    QDBusMessage getAll = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    getAll << kInterface;
    const QDBusMessage reply = bus().call(getAll, QDBus::Block, timeouts::kCall.count());
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << str(reply.errorMessage());
    return qdbus_cast<QVariantMap>(reply.arguments().value(0));
}

QString ServiceFixture::introspect()
{
    const QDBusMessage message = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Introspectable"),
        QStringLiteral("Introspect"));
    const QDBusReply<QString> xml = bus().call(message, QDBus::Block, timeouts::kCall.count());
    EXPECT_TRUE(xml.isValid()) << str(xml.error().message());
    return xml.value();
}

std::vector<BusSignal> ServiceFixture::busSignals()
{
    // Delivers signals already waiting before the list is copied.
    QCoreApplication::processEvents();
    return d->collector.received;
}

bool ServiceFixture::waitForSignals(size_t count, std::chrono::milliseconds timeout)
{
    return spinUntil(timeout, [&] { return d->collector.received.size() >= count; });
}

std::vector<BusSignal> ServiceFixture::settle(std::chrono::milliseconds span)
{
    // The condition is never met, so the loop always runs the whole span.
    spinUntil(span, [] { return false; });
    return d->collector.received;
}

void ServiceFixture::clearSignals()
{
    // Signals already queued are delivered first, so they are discarded now instead of showing up
    // after the clear.
    QCoreApplication::processEvents();
    d->collector.received.clear();
}

} // namespace e2e
