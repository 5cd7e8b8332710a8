#pragma once

// The bridge end to end: the PAM test bed (the real service, the simulated
// dongle, the private bus, the private machine with its users, passwords and
// /etc/pam.d), plus the real polkitd from Debian's package as the authority
// on that bus, with the bridge's action file and a rules file for the test
// users inside the namespace only, and the bridge itself running in the
// private machine (so it looks the test users up in the machine's passwd).
// The bus has none of the standard service directories, so Debian's fprintd
// never starts; net.reactivated.Fprint is the bridge's.
//
// Clients: FprintClient is a connection of the test process, as root or as
// one of the machine's users; the field's own programs (the fprintd tools,
// pamtester with pam_fprintd, sudo) run in the machine through
// PamFixture::startInMachine. VFP_BRIDGE_BINARY and VFP_BRIDGE_EMULATOR run
// another build of the bridge (mips64el under qemu, or the installed one),
// VFP_BRIDGE_POLKIT_ACTIONS another copy of its polkit actions.

#include "child_process.h"
#include "pam_fixture.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bridgetest
{

inline const QString kFprintName = QStringLiteral("net.reactivated.Fprint");
inline const QString kManagerPath = QStringLiteral("/net/reactivated/Fprint/Manager");
inline const QString kManagerInterface = QStringLiteral("net.reactivated.Fprint.Manager");
inline const QString kDevicePath = QStringLiteral("/net/reactivated/Fprint/Device/0");
inline const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");

inline QString fprintError(const char *name)
{
    return QStringLiteral("net.reactivated.Fprint.Error.") + QLatin1String(name);
}

// A signal of the device interface, or a property change, as one client saw it.
struct DeviceEvent {
    QString member; // VerifyStatus, EnrollStatus, VerifyFingerSelected, PropertiesChanged
    QString text;   // the result, the finger, or the changed properties joined by ","
    bool done = false;
    QVariantMap changed; // PropertiesChanged only
};

// One client connection to the test's bus.
class FprintClient : public QObject
{
    Q_OBJECT
public:
    FprintClient(const QString &address, const QString &name);
    ~FprintClient() override;

    bool connected() const;
    QString uniqueName() const;
    QDBusConnection &bus() { return m_bus; }

    QDBusMessage call(const QString &path, const QString &interface, const QString &member,
                      const QList<QVariant> &args = {});
    QDBusMessage device(const QString &member, const QList<QVariant> &args = {});
    QDBusMessage manager(const QString &member);
    QVariantMap allProperties();
    QVariant property(const QString &name);

    // Events so far, in arrival order; waiting processes the bus.
    std::vector<DeviceEvent> events();
    // Waits until an event with `done` set arrived for `member`; returns it.
    DeviceEvent waitForDone(const QString &member,
                            std::chrono::milliseconds timeout = timeouts::kSignal);
    std::vector<QString> results(const QString &member); // the texts of one member
    void clearEvents();
    void close(); // leaves the bus

public Q_SLOTS:
    void onStatus(const QDBusMessage &message);
    void onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                             const QStringList &invalidated);

private:
    QString m_name;
    QDBusConnection m_bus;
    std::vector<DeviceEvent> m_events;
    bool m_open = true;
};

class BridgeFixture : public pamtest::PamFixture
{
protected:
    void SetUp() override;
    void TearDown() override;
    // A system bus's defaults with the installed policies (the service's,
    // the bridge's, polkitd's); VFP_BRIDGE_TEST_BUS_CONFIG names another.
    QString busConfigFile() const override;

    // --- The bridge -------------------------------------------------------
    // Starts the bridge (under umockdev's preload unless `preloaded` is
    // false: then it sees no dongle) and waits until it owns its name.
    void startBridge(bool preloaded = true);
    pid_t bridgePid() const { return m_bridge.pid(); }
    bool waitForName(const QString &name);
    void killBridge(); // SIGKILL, waits for the end
    // SIGTERM; the exit status once it ended within `wait`.
    std::optional<int> terminateBridge(std::chrono::milliseconds wait = timeouts::kStop);
    bool bridgeRunning();
    QString bridgeLog();
    static bool emulatedBridge();

    void stopPolkit(); // the authority goes away

    // --- Clients ------------------------------------------------------------
    // A connection of root's, or of `user` (made with the user's uid).
    std::unique_ptr<FprintClient> connect(const pamtest::TestUser *user = nullptr);
    FprintClient &root() { return *m_root; }
    // Runs a program of the field (fprintd-enroll, ...) in the machine, as
    // root or as `user`, and waits for it to end.
    std::unique_ptr<pamtest::ProgramRun> runTool(const std::vector<std::string> &argv,
                                                 const pamtest::TestUser *user = nullptr,
                                                 std::chrono::milliseconds wait = timeouts::kCall);
    // Starts one and returns at once.
    std::unique_ptr<pamtest::ProgramRun> startTool(const std::vector<std::string> &argv,
                                                   const pamtest::TestUser *user = nullptr);

    // --- What the dongle and the service hold ----------------------------
    std::vector<std::string> templateNames();
    // Waits until the bridge lists the device (or lists none).
    bool waitForDevices(bool present);
    // Calls of one member of the service that anyone but the test bed made
    // (the bridge, above all) up to now.
    size_t serviceCallCount(const char *member);

private:
    QString polkitRulesDir();
    bool startPolkit();
    std::vector<std::string> machineCommand(const std::vector<std::string> &command);

    e2e::ChildProcess m_polkit;
    e2e::ChildProcess m_bridge;
    std::unique_ptr<FprintClient> m_root;
    int m_clients = 0;
    int m_bridgeRuns = 0;
    std::string m_scratch;
};

} // namespace bridgetest
