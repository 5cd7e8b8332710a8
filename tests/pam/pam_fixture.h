#pragma once

// The end-to-end test bed for the PAM module: the real service, the
// simulated dongle and the private bus of e2e::ServiceFixture, plus a private
// machine (test_machine.h) in whose mount namespace PAM programs run with the
// module from the build tree.
//
// The dongle holds AliceThumb, BobThumb, LockerThumb and OutsiderThumb; the
// users' files list their own (alice also under her uid, for id=uid); carol's
// file lists no name. VFP_PAM_MODULE, VFP_PAM_EMULATOR and VFP_PAMTESTER (environment)
// select another build of the module and the emulator and pamtester that
// load it (mips64el under qemu).

#include "call_monitor.h"
#include "program_run.h"
#include "service_fixture.h"
#include "service_names.h"
#include "session_scopes.h"
#include "test_machine.h"

#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace pamtest
{

inline constexpr const char *kAliceFinger = "AliceThumb";
inline constexpr const char *kBobFinger = "BobThumb";
inline constexpr const char *kLockerFinger = "LockerThumb";
inline constexpr const char *kOutsiderFinger = "OutsiderThumb";

inline constexpr const char *kPlaceFinger = "Place your finger on the fingerprint sensor";
inline constexpr const char *kNotRecognised = "Fingerprint not recognised";
inline constexpr const char *kTimedOut = "Fingerprint timed out";
inline constexpr const char *kSensorBusy = "Fingerprint sensor in use by another authentication";
inline constexpr const char *kTurnName = vfp::kTurnName;

// pamtester's last line for each result.
inline constexpr const char *kPassed = "pamtester: successfully authenticated";
inline constexpr const char *kFailed = "pamtester: Authentication failure";
inline constexpr const char *kUnavailable =
    "pamtester: Authentication service cannot retrieve authentication info";

// Records which names came to and left the bus.
class NameWatch : public QObject
{
    Q_OBJECT
public:
    struct Change {
        QString name;
        QString oldOwner;
        QString newOwner;
    };
    std::vector<Change> changes;

public Q_SLOTS:
    void onNameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
};

// The login session a program runs in, as logind would record it (see
// in_login_session.cpp): none, or one of its own, local or remote.
enum class LoginSession { None, Local, Remote };

struct PamtesterRun {
    std::string user;
    std::vector<std::string> options; // before the service name, e.g. {"-I", "rhost=..."}
    std::vector<std::string> env;     // added to the program's environment
    const TestUser *runAs = nullptr;  // nullptr: root
    std::string operation = "authenticate";
    bool busSocket = true; // false: nothing at /run/dbus/system_bus_socket
    LoginSession session = LoginSession::None;
    std::string tag = "pamtester";
};

class PamFixture : public e2e::ServiceFixture
{
protected:
    void SetUp() override;
    void TearDown() override;

    TestMachine &machine() { return *m_machine; }
    static std::string modulePath();
    static bool emulated(); // the module is loaded by an emulated program
    std::string busSocketPath() const;

    // /etc/pam.d/vfp-test: the module alone, with these arguments.
    // "{slow}" stands for a timeout long enough for what a test does while
    // the module waits, emulation included.
    void useModuleArgs(const std::string &args);
    static std::string withSlowTimeout(std::string args);
    // Starts pamtester for /etc/pam.d/vfp-test in the private namespace.
    std::unique_ptr<ProgramRun> startPamtester(const PamtesterRun &run);
    // Starts any command in the private namespace, as root or as `runAs`.
    std::unique_ptr<ProgramRun> startInMachine(const std::vector<std::string> &command,
                                               const PamtesterRun &how,
                                               const std::string &input = {});
    // The environment programs in the namespace get: the test's own minus
    // anything that would make a session look remote or point elsewhere.
    static std::vector<std::string> programEnvironment();

    // Waits until the service has handled everything sent to it before.
    void syncWithService();
    int serviceLogCount(const char *needle);
    // Method calls on the bus from anyone but the test bed (the module's),
    // all of them up to now.
    std::vector<SeenCall> moduleCalls();
    // Those to the service's interface, of one member, after the first `skip`.
    std::vector<SeenCall> serviceCalls(const char *member, size_t skip = 0);
    // Waits until the service has handled `count` calls of `member` from the
    // module (false: not within timeouts::kCall).
    bool waitForServiceCalls(const char *member, size_t count);
    QString serviceOwner();
    // Connections that came to the bus since the last call (the module's).
    std::vector<QString> newConnections();
    // VerifyStatus(id, code, "") sent by the test's own connection, to
    // `destination` (empty: to everyone).
    void forgeVerifyStatus(const QString &destination, const QString &id, int code);
    size_t touchPolls();

private:
    std::unique_ptr<TestMachine> m_machine;
    std::unique_ptr<SessionScopes> m_scopes;
    NameWatch m_names;
    CallMonitor m_monitor;
    size_t m_namesSeen = 0;
    int m_runs = 0;
};

} // namespace pamtest
