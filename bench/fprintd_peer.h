#pragma once

// fprintd, the field's standard fingerprint daemon, as the benchmark's peer:
// started on the benchmark's private bus with libfprint's virtual device
// (FP_VIRTUAL_DEVICE names a socket in the benchmark's own directory, through
// which it lays a finger on the virtual sensor), started through the same
// namespace launcher as the service (so its prints stay in the launcher's
// scratch directory), and a stand-in polkit authority beside it that allows
// every request. Nothing of this is a dependency of the service: fprintd is
// installed on the bench machine only.

#include "child_process.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <string>

namespace bench
{

inline const QString kPeerService = QStringLiteral("net.reactivated.Fprint");
inline const QString kAuthorityService = QStringLiteral("org.freedesktop.PolicyKit1");

// The last status signal of the device.
class PeerSignals : public QObject
{
    Q_OBJECT
public:
    QString result;
    bool done = false;
    int count = 0;

public Q_SLOTS:
    void onStatus(const QString &status, bool finished);
};

class FprintdPeer
{
public:
    // `dir`: a directory of the benchmark's own, `launcher` the namespace
    // launcher the service is started through.
    FprintdPeer(QDBusConnection bus, QString busAddress, QString dir, std::string launcher);

    static bool installed();
    // "fprintd VERSION, libfprint VERSION" as the package manager knows them.
    static std::string versions();

    bool startAuthority(const std::string &program);
    // Starts fprintd through the launcher; returns once it runs.
    bool start();
    bool stop();
    pid_t pid() const { return m_fprintd.pid(); }
    QString log() const;

    // Takes the device for root, the caller of every request here.
    bool claim();
    // Enrolls `print` (the virtual device's name of a finger) by scanning it
    // until the enrollment completes.
    bool enroll(const QString &print);
    // One verification: VerifyStart, `print` scanned, the match, VerifyStop.
    bool verifyOnce(const QString &print);
    // A verification that waits for a finger, and its end.
    bool startVerify();
    bool stopVerify();
    // The last status the device reported, e.g. "verify-match".
    QString lastStatus() const { return m_signals.result; }

private:
    bool call(const QString &member, const QList<QVariant> &args = {});
    bool scan(const QString &print);
    bool awaitStatus(int countBefore, std::chrono::milliseconds timeout);

    QDBusConnection m_bus;
    QString m_busAddress;
    QString m_dir;
    std::string m_launcher;
    QString m_device;
    PeerSignals m_signals;
    e2e::ChildProcess m_authority;
    e2e::ChildProcess m_fprintd;
    int m_starts = 0;
};

} // namespace bench
