#pragma once

// End-to-end test bed: a private dbus-daemon, the simulated dongle, and the
// real vfingerprint-service binary in a private mount namespace where the
// mode directory's parent is a directory of the test (so the service uses the
// real path /usr/share/nimbra-authentication/modes/VFingerPrint/ and the test
// reads and plants files under modeDir()). Each test gets its own bus,
// dongle and namespace, so tests run in parallel.

#include "simulated_dongle.h"
#include "test_timeouts.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e
{

// One signal as a client saw it on the bus, in arrival order.
struct BusSignal {
    QString member; // "EnrollStatus", "VerifyStatus" or "Touch"
    QString id;
    int code = 0; // for Touch: pressed as 0/1
    QString msg;  // empty for Touch
};

class ServiceFixture : public ::testing::Test
{
protected:
    void SetUp() override;    // bus + dongle + mode dir parent + service, waits for the name
    void TearDown() override; // stops everything, checks nothing was left behind

    // Override before SetUp runs the service to change the start conditions.
    virtual bool startServiceInSetUp() const { return true; }
    // False: the dongle is unplugged before the service starts (dongle()
    // still exists and can be replugged).
    virtual bool plugDongleInSetUp() const { return true; }
    // False: the test's directory is mounted one level higher, as
    // /usr/share/nimbra-authentication, so the service finds neither "modes/"
    // nor "modes/VFingerPrint/" and modesParent() does not exist at first.
    virtual bool modesParentExistsInSetUp() const { return true; }
    // The configuration the private dbus-daemon runs with: tests/e2e's
    // permissive one, or the file VFP_TEST_BUS_CONFIG names.
    virtual QString busConfigFile() const;
    // The user database the service's namespace sees as /etc/passwd, as its
    // lines (empty: the host's). The bus daemon, outside, knows callers by
    // uid only; this decides which login name the service gives a uid.
    virtual QByteArray serviceUserDatabase() const { return {}; }
    // The program under test: VFP_SERVICE_BINARY, else the one built here.
    virtual QString serviceBinary() const;

    sim::SimulatedDongle &dongle();

    // --- Service process -------------------------------------------------
    void startService();          // starts and waits until the name is owned
    qint64 startSecondInstance(); // another process on the same bus; returns its pid
    QString secondInstanceLog() const;
    bool secondInstanceRunning() const;
    bool waitForSecondInstanceLog(const QString &text,
                                  std::chrono::milliseconds timeout = timeouts::kStart);
    bool serviceRunning() const;
    qint64 servicePid() const; // of the last startService()
    void killService();        // SIGKILL, waits for the exit
    // SIGTERM; the exit status once the service ended within `wait`, or
    // std::nullopt when it is still running.
    std::optional<int> terminateService(std::chrono::milliseconds wait);
    // The exit status once the service ended by itself within `wait`.
    std::optional<int> waitForServiceExit(std::chrono::milliseconds wait);
    void stopBus();             // the bus daemon goes away under the service
    QString serviceLog() const; // everything the service wrote to stderr so far
    // Variables (NAME=VALUE) the service gets from the next start on, beside
    // the test's environment (which never passes JOURNAL_STREAM or
    // VFINGERPRINT_LOG_ALL on).
    void setServiceEnvironment(const std::vector<std::string> &assignments);
    // "DEVICE:INODE" in decimal of the file the service's standard error
    // goes to: what systemd puts into JOURNAL_STREAM for the journal's stream.
    std::string serviceLogStream() const;
    bool waitForLog(const QString &text, std::chrono::milliseconds timeout = timeouts::kSignal);

    // --- Files (host view of the service's mode directory) ---------------
    QString modeDir() const;     // ends in "/"
    QString modesParent() const; // the directory mounted as .../modes
    // Host view of the service's state directory (ends in "/"); it is kept
    // across restarts of the service within one test.
    QString stateDir() const;
    void plantFile(const QString &id, const QByteArray &content);
    bool fileExists(const QString &id) const;
    QByteArray fileBytes(const QString &id) const;

    // --- Bus client --------------------------------------------------------
    QDBusConnection &bus();
    QString busAddress() const; // for further clients of the same bus
    // Calls a method of the interface and waits for the reply.
    QDBusMessage call(const QString &method, const QList<QVariant> &args = {},
                      std::chrono::milliseconds timeout = timeouts::kCall);
    QStringList listFingers(const QString &id);
    QVariant property(const QString &name);
    QVariantMap allProperties();
    QString introspect();

    // Signals seen so far, in order. Waiting processes bus traffic.
    std::vector<BusSignal> busSignals();
    bool waitForSignals(size_t count, std::chrono::milliseconds timeout = timeouts::kSignal);
    // Lets the bus deliver what is in flight for `span` and returns all signals.
    std::vector<BusSignal> settle(std::chrono::milliseconds span = timeouts::kQuiet);
    void clearSignals();

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace e2e
