/*
 * Test bed for the fingerprint bridge over D-Bus. BridgeFixture builds on the PAM fixture's
 * machine, starts polkitd with the test rules and the bridge through the namespace launcher, and
 * hands out FprintClient connections as root or as a test user. FprintClient keeps its own bus
 * connection and records the device's status signals and property changes as DeviceEvent entries,
 * which waitForDone and results read after pumping events. Every wait goes through spinUntil.
 * SetUp starts polkit before the bridge and connects the root client last; TearDown ends them in
 * reverse order.
 */
#include "bridge_fixture.h"

#include "service_names.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace bridgetest
{
namespace
{

// The test users' rights: the locker may verify and enroll its own fingers,
// never another user's; everyone else, the outsider included, nothing.
// Root is never asked about.
constexpr const char *kRules = R"(polkit.addRule(function(action, subject) {
    if (action.id.indexOf("net.reactivated.fprint.device.") != 0) {
        return polkit.Result.NOT_HANDLED;
    }
    if (subject.user == "vfplocker" &&
        action.id != "net.reactivated.fprint.device.setusername") {
        return polkit.Result.YES;
    }
    return polkit.Result.NO;
});
)";

// Runs a local event loop for one slice (5 ms by default), so queued D-Bus messages and timers are
// delivered while a test waits.
void pump(std::chrono::milliseconds slice = std::chrono::milliseconds(5))
{
    QEventLoop loop;
    QTimer::singleShot(slice, &loop, &QEventLoop::quit);
    loop.exec();
}

// Checks done() after each round of events, so a condition that already holds returns at once. The
// result is false only once the deadline has passed with done() still false. With 5 ms slices, a
// 2000 ms timeout polls at most about 400 times.
template <typename Done> bool spinUntil(std::chrono::milliseconds timeout, Done done)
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
        pump();
    }
}

// An unset variable and an empty one both give the fallback.
std::string fromEnv(const char *name, const std::string &fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

QString readText(const QString &path)
{
    QFile f(path);
    // An unreadable file reads as an empty string, so a missing run log adds nothing to
    // bridgeLog().
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    // True only when the whole text went in; the file is truncated first.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

} // namespace

// --- FprintClient ---------------------------------------------------------------

FprintClient::FprintClient(const QString &address, const QString &name)
    : m_name(name), m_bus(QDBusConnection::connectToBus(address, name))
{
    // Without a connection no signal is subscribed, and connected() reports false.
    if (!m_bus.isConnected()) {
        return;
    }
    // The device's signals go to the claimer alone; property changes to all.
    for (const char *member : {"VerifyStatus", "EnrollStatus", "VerifyFingerSelected"}) {
        // Each of the three status signals goes to onStatus, which stores it as an event.
        m_bus.connect(kFprintName, kDevicePath, kDeviceInterface, QLatin1String(member), this,
                      SLOT(onStatus(QDBusMessage)));
    }
    // Property changes come for any interface; onPropertiesChanged keeps only the device's.
    m_bus.connect(kFprintName, kDevicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                  QStringLiteral("PropertiesChanged"), this,
                  SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
}

FprintClient::~FprintClient()
{
    close();
}

void FprintClient::close()
{
    // m_open keeps a second call from disconnecting again; the destructor calls close() too.
    if (m_open) {
        m_open = false;
        QDBusConnection::disconnectFromBus(m_name);
        // The member then holds an empty connection instead of the named one just removed.
        m_bus = QDBusConnection(QString());
    }
}

bool FprintClient::connected() const
{
    return m_open && m_bus.isConnected();
}

QString FprintClient::uniqueName() const
{
    return m_bus.baseService();
}

QDBusMessage FprintClient::call(const QString &path, const QString &interface,
                                const QString &member, const QList<QVariant> &args)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kFprintName, path, interface, member);
    message.setArguments(args);
    // A blocking call bounded by timeouts::kCall.
    return m_bus.call(message, QDBus::Block, static_cast<int>(timeouts::kCall.count()));
}

QDBusMessage FprintClient::device(const QString &member, const QList<QVariant> &args)
{
    return call(kDevicePath, kDeviceInterface, member, args);
}

QDBusMessage FprintClient::manager(const QString &member)
{
    return call(kManagerPath, kManagerInterface, member);
}

QVariantMap FprintClient::allProperties()
{
    const QDBusMessage reply = call(kDevicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("GetAll"), {kDeviceInterface});
    // An error reply gives an empty map.
    return reply.type() == QDBusMessage::ReplyMessage
               ? qdbus_cast<QVariantMap>(reply.arguments().value(0))
               : QVariantMap();
}

QVariant FprintClient::property(const QString &name)
{
    const QDBusMessage reply = call(kDevicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"), {kDeviceInterface, name});
    // Get answers with the value wrapped in a variant, unwrapped once here; an error reply gives
    // an invalid QVariant.
    return reply.type() == QDBusMessage::ReplyMessage
               ? qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant()
               : QVariant();
}

void FprintClient::onStatus(const QDBusMessage &message)
{
    DeviceEvent event;
    event.member = message.member();
    // The first argument is the result text and the second whether it is final; a signal with
    // fewer arguments reads as an empty text and false.
    event.text = message.arguments().value(0).toString();
    event.done = message.arguments().value(1).toBool();
    m_events.push_back(event);
}

void FprintClient::onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                       const QStringList &)
{
    if (interface != kDeviceInterface) {
        return;
    }
    DeviceEvent event;
    event.member = QStringLiteral("PropertiesChanged");
    // The text lists the changed property names joined by commas; two changes give two names with
    // one comma between them.
    event.text = QStringList(changed.keys()).join(QLatin1Char(','));
    event.changed = changed;
    m_events.push_back(event);
}

std::vector<DeviceEvent> FprintClient::events()
{
    // Queued signals are delivered first, so the copy includes those already on the connection.
    QCoreApplication::processEvents();
    return m_events;
}

DeviceEvent FprintClient::waitForDone(const QString &member, std::chrono::milliseconds timeout)
{
    DeviceEvent found;
    // Takes the first final event of the member in arrival order; events stay stored, so a second
    // wait finds the same one.
    const bool seen = spinUntil(timeout, [&] {
        for (const DeviceEvent &e : m_events) {
            if (e.member == member && e.done) {
                found = e;
                return true;
            }
        }
        return false;
    });
    // On a timeout the test is marked failed and a default DeviceEvent comes back.
    EXPECT_TRUE(seen) << "no final " << member.toStdString();
    return found;
}

std::vector<QString> FprintClient::results(const QString &member)
{
    std::vector<QString> out;
    for (const DeviceEvent &e : events()) {
        if (e.member == member) {
            out.push_back(e.text);
        }
    }
    return out;
}

void FprintClient::clearEvents()
{
    // Queued signals are delivered before the clear, so they do not show up after it.
    QCoreApplication::processEvents();
    m_events.clear();
}

// --- BridgeFixture --------------------------------------------------------------

void BridgeFixture::SetUp()
{
    // Without polkitd the test is skipped before the PAM machine is set up.
    if (!QFile::exists(QStringLiteral(VFP_POLKITD))) {
        GTEST_SKIP() << "needs Debian's polkitd (" << VFP_POLKITD << ")";
    }
    pamtest::PamFixture::SetUp();
    // A skip or failure inside the PAM fixture ends SetUp here.
    if (IsSkipped() || HasFailure()) {
        return;
    }
    // The bridge's ids are login names: alice's fingers are not listed under
    // her uid too (a template two ids list stays on a delete of one of them).
    ASSERT_TRUE(QFile::remove(modeDir() + QString::number(pamtest::kAlice.uid)));
    // Connections of the test users reach the bus socket through its directory.
    const std::string socketDir =
        QFileInfo(QString::fromStdString(busSocketPath())).absolutePath().toStdString();
    // 0711 lets other uids pass through the directory to the socket without listing it.
    ASSERT_EQ(::chmod(socketDir.c_str(), 0711), 0);
    ASSERT_TRUE(startPolkit()) << "polkitd did not take its name";
    startBridge();
    // startBridge reports through ASSERT, which only returns from startBridge, so SetUp checks for
    // a failure itself.
    if (HasFailure()) {
        return;
    }
    // The root client is made last, once the bridge owns its name.
    m_root = connect();
    ASSERT_TRUE(m_root->connected());
}

void BridgeFixture::TearDown()
{
    // The logs of every bridge run are printed only when the test failed.
    if (HasFailure()) {
        std::fprintf(stderr, "---- bridge log ----\n%s---- end of bridge log ----\n",
                     bridgeLog().toUtf8().constData());
    }
    // The root client goes before the bridge is stopped.
    m_root.reset();
    EXPECT_TRUE(m_bridge.stop(timeouts::kStop)) << "the bridge did not end";
    EXPECT_TRUE(m_polkit.stop(timeouts::kStop)) << "polkitd did not end";
    pamtest::PamFixture::TearDown();
}

QString BridgeFixture::busConfigFile() const
{
    return QString::fromStdString(fromEnv("VFP_BRIDGE_TEST_BUS_CONFIG", VFP_BRIDGE_BUS_CONFIG));
}

bool BridgeFixture::emulatedBridge()
{
    // Any non-empty VFP_BRIDGE_EMULATOR counts as running under an emulator.
    return !fromEnv("VFP_BRIDGE_EMULATOR", "").empty();
}

std::vector<std::string> BridgeFixture::machineCommand(const std::vector<std::string> &command)
{
    // Every program runs through the namespace launcher, with the machine's etc directory, bus
    // socket and log socket ahead of its own words.
    std::vector<std::string> argv = {VFP_BRIDGE_NS_LAUNCHER, machine().etcDir(), busSocketPath(),
                                     machine().logSocket()};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

QString BridgeFixture::polkitRulesDir()
{
    return QString::fromStdString(machine().path("polkit-rules"));
}

bool BridgeFixture::startPolkit()
{
    // polkitd reads its actions and rules from these directories only.
    const QString actions = QString::fromStdString(machine().path("polkit-actions"));
    const QString noRules = QString::fromStdString(machine().path("polkit-no-rules"));
    // The actions file and the test rules are put in place first; any step that fails returns
    // false before polkitd starts.
    if (!QDir().mkpath(actions) || !QDir().mkpath(noRules) || !QDir().mkpath(polkitRulesDir()) ||
        !QFile::copy(
            QString::fromStdString(fromEnv("VFP_BRIDGE_POLKIT_ACTIONS", VFP_BRIDGE_POLKIT_ACTIONS)),
            actions + QStringLiteral("/net.reactivated.fprint.device.policy")) ||
        !writeText(polkitRulesDir() + QStringLiteral("/50-vfp-test.rules"), kRules)) {
        return false;
    }
    std::vector<std::string> env = programEnvironment();
    // The three directories go to the launcher as source=target pairs separated by blanks.
    env.push_back("VFP_PAM_NS_BINDS=" + actions.toStdString() + "=/usr/share/polkit-1/actions " +
                  noRules.toStdString() + "=/usr/share/polkit-1/rules.d " +
                  polkitRulesDir().toStdString() + "=/etc/polkit-1/rules.d");
    if (!m_polkit.start(machineCommand({VFP_POLKITD, "--no-debug"}), env,
                        machine().path("polkitd.log"))) {
        return false;
    }
    // Started means polkitd's name is registered on the bus, not just that the process runs.
    return spinUntil(timeouts::kStart, [this] {
        return bus()
            .interface()
            ->isServiceRegistered(QStringLiteral("org.freedesktop.PolicyKit1"))
            .value();
    });
}

void BridgeFixture::stopPolkit()
{
    EXPECT_TRUE(m_polkit.stop(timeouts::kStop)) << "polkitd did not end";
    // Waits until the name has left the bus as well.
    EXPECT_TRUE(spinUntil(timeouts::kStop, [this] {
        return !bus()
                    .interface()
                    ->isServiceRegistered(QStringLiteral("org.freedesktop.PolicyKit1"))
                    .value();
    }));
}

void BridgeFixture::startBridge(bool preloaded)
{
    ASSERT_FALSE(m_bridge.running()) << "the bridge is already running";
    std::vector<std::string> command;
    const QStringList emulator =
        QProcess::splitCommand(QString::fromStdString(fromEnv("VFP_BRIDGE_EMULATOR", "")));
    // The umockdev preload is added only without an emulator and only when asked for.
    if (emulator.isEmpty() && preloaded) {
        command = {"env", "LD_PRELOAD=libumockdev-preload.so.0"};
    }
    for (const QString &word : emulator) {
        command.push_back(word.toStdString());
    }
    command.push_back(fromEnv("VFP_BRIDGE_BINARY", VFP_BRIDGE_DEFAULT_BINARY));
    std::vector<std::string> env = programEnvironment();
    env.push_back("UMOCKDEV_DIR=" + dongle().umockdevDir());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress().toStdString());
    // Each run logs to its own file numbered from 1, which bridgeLog() joins.
    ASSERT_TRUE(m_bridge.start(machineCommand(command), env,
                               machine().path("bridge-" + std::to_string(++m_bridgeRuns) + ".log")))
        << "cannot start the bridge";
    bool exited = false;
    // Stops early when the process exits, so an end at start is reported apart from a slow name.
    const bool owned = spinUntil(timeouts::kStart, [this, &exited] {
        exited = !m_bridge.running();
        return exited || bus().interface()->isServiceRegistered(kFprintName).value();
    });
    ASSERT_FALSE(exited) << "the bridge ended at start:\n" << bridgeLog().toStdString();
    ASSERT_TRUE(owned) << "the bridge did not take its name:\n" << bridgeLog().toStdString();
}

bool BridgeFixture::waitForName(const QString &name)
{
    return spinUntil(timeouts::kStart, [this, &name] {
        return bus().interface()->isServiceRegistered(name).value();
    });
}

void BridgeFixture::killBridge()
{
    EXPECT_TRUE(m_bridge.kill(timeouts::kStop)) << "the bridge did not end";
}

std::optional<int> BridgeFixture::terminateBridge(std::chrono::milliseconds wait)
{
    if (!m_bridge.terminate(wait)) {
        return std::nullopt;
    }
    return m_bridge.exitStatus();
}

bool BridgeFixture::bridgeRunning()
{
    return m_bridge.running();
}

QString BridgeFixture::bridgeLog()
{
    QString all;
    // Runs are read in order, bridge-1.log first.
    for (int run = 1; run <= m_bridgeRuns; ++run) {
        all += readText(
            QString::fromStdString(machine().path("bridge-" + std::to_string(run) + ".log")));
    }
    return all;
}

std::unique_ptr<FprintClient> BridgeFixture::connect(const pamtest::TestUser *user)
{
    const QString name = QStringLiteral("vfp-bridge-client-%1").arg(++m_clients);
    // The bus daemon takes the connecting process's effective uid: the test
    // takes the user's for the moment of connecting only.
    if (user && ::seteuid(user->uid) != 0) {
        ADD_FAILURE() << "cannot take uid " << user->uid;
        // A client with an empty address, which never connects.
        return std::make_unique<FprintClient>(QString(), name);
    }
    auto client = std::make_unique<FprintClient>(busAddress(), name);
    if (user && ::seteuid(0) != 0) {
        // Without root taken back, the process stops at once.
        std::abort(); // the test must not go on without root
    }
    EXPECT_TRUE(client->connected()) << "cannot connect as " << (user ? user->name : "root");
    return client;
}

std::unique_ptr<pamtest::ProgramRun> BridgeFixture::startTool(const std::vector<std::string> &argv,
                                                              const pamtest::TestUser *user)
{
    pamtest::PamtesterRun how;
    how.runAs = user;
    // The program's first word tags the run.
    how.tag = argv.front();
    return startInMachine(argv, how);
}

std::unique_ptr<pamtest::ProgramRun> BridgeFixture::runTool(const std::vector<std::string> &argv,
                                                            const pamtest::TestUser *user,
                                                            std::chrono::milliseconds wait)
{
    std::unique_ptr<pamtest::ProgramRun> run = startTool(argv, user);
    // A run that did not end in time is still returned, after a failure with its output is
    // recorded.
    EXPECT_TRUE(run->waitExit(wait)) << argv.front() << " did not end:\n" << run->all();
    return run;
}

std::vector<std::string> BridgeFixture::templateNames()
{
    std::vector<std::string> names;
    for (const sim::Template &t : dongle().templates()) {
        names.push_back(t.name);
    }
    // Sorted, so tests compare names whatever the dongle's order.
    std::sort(names.begin(), names.end());
    return names;
}

bool BridgeFixture::waitForDevices(bool present)
{
    // Asked on the test bed's own connection, which no count of calls includes.
    return spinUntil(timeouts::kSignal, [this, present] {
        // Each poll is one blocking GetDevices call; an error reply never counts as done.
        const QDBusMessage reply =
            bus().call(QDBusMessage::createMethodCall(kFprintName, kManagerPath, kManagerInterface,
                                                      QStringLiteral("GetDevices")),
                       QDBus::Block, static_cast<int>(timeouts::kCall.count()));
        const auto paths = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0));
        // With present true the wait ends on a non-empty list, with false on an empty one.
        return reply.type() == QDBusMessage::ReplyMessage && paths.isEmpty() != present;
    });
}

size_t BridgeFixture::serviceCallCount(const char *member)
{
    const std::vector<pamtest::SeenCall> calls = moduleCalls();
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [member](const pamtest::SeenCall &c) {
            // Counts only the calls from moduleCalls() that go to the service with this member.
            return c.destination == vfp::kService && c.member == member;
        }));
}

} // namespace bridgetest
