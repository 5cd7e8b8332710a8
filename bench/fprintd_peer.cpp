/*
 * Drives fprintd as a comparison peer on the benchmark's private bus, with libfprint's virtual
 * device socket placed in the benchmark directory. The daemon starts through the namespace
 * launcher, and an authority program runs beside it. Requests are blocking calls on the Manager
 * and Device interfaces. claim() must come first, because it fetches the device path that every
 * later call and status match uses. Status signals land in PeerSignals, and each wait compares its
 * count with a value read before a scan. Scans are text commands written to the virtual device's
 * Unix socket.
 */
#include "fprintd_peer.h"

#include "test_timeouts.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace bench
{
namespace
{

const QString kDeviceInterface = QStringLiteral("net.reactivated.Fprint.Device");
const char *const kFprintd = "/usr/libexec/fprintd";
// The launcher's mount target, the same as the service's. It also overlays
// /var/lib, so fprintd's prints (/var/lib/fprint) stay in the scratch
// directory of its namespace.
const char *const kTarget = "/usr/share/nimbra-authentication/modes";
// Any finger name fprintd knows; the virtual device ignores it.
const QString kFinger = QStringLiteral("right-index-finger");

std::string str(const QString &s)
{
    return s.toStdString();
}

// Reads the whole output of the dpkg-query pipe; when the command can't be started or prints
// nothing, the result is "unknown".
std::string packageVersion(const char *package)
{
    const std::string command = std::string("dpkg-query -W -f='${Version}' ") + package;
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        pclose(p);
    }
    return out.empty() ? std::string("unknown") : out;
}

} // namespace

// Every signal overwrites the last result and bumps count, so two identical statuses in a row
// still register as two arrivals.
void PeerSignals::onStatus(const QString &status, bool finished)
{
    result = status;
    done = finished;
    ++count;
}

FprintdPeer::FprintdPeer(QDBusConnection bus, QString busAddress, QString dir, std::string launcher)
    : m_bus(std::move(bus)), m_busAddress(std::move(busAddress)), m_dir(std::move(dir)),
      m_launcher(std::move(launcher))
{
}

bool FprintdPeer::installed()
{
    return QFileInfo(QString::fromLatin1(kFprintd)).isExecutable();
}

std::string FprintdPeer::versions()
{
    return "fprintd " + packageVersion("fprintd") + ", libfprint " +
           packageVersion("libfprint-2-2");
}

bool FprintdPeer::startAuthority(const std::string &program)
{
    // The authority sees the private bus as its system bus and inherits no preload, mock device
    // directory or other bus address from the benchmark.
    std::vector<std::string> env = e2e::environmentWithout(
        {"LD_PRELOAD", "UMOCKDEV_DIR", "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"});
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + str(m_busAddress));
    return m_authority.start({program}, env, str(m_dir + QStringLiteral("/authority.log")));
}

bool FprintdPeer::start()
{
    // The directory the launcher mounts onto kTarget must exist before the launcher runs.
    const QString mounted = m_dir + QStringLiteral("/modes");
    if (!QDir().mkpath(mounted)) {
        return false;
    }
    // Each start gets a new scratch directory (ns-1, ns-2, …), so prints kept by an earlier daemon
    // don't reach the next one.
    const QString scratch = m_dir + QStringLiteral("/ns-%1").arg(++m_starts);
    std::vector<std::string> env =
        e2e::environmentWithout({"LD_PRELOAD", "UMOCKDEV_DIR", "DBUS_SYSTEM_BUS_ADDRESS",
                                 "DBUS_SESSION_BUS_ADDRESS", "FP_VIRTUAL_DEVICE"});
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + str(m_busAddress));
    // The inherited FP_VIRTUAL_DEVICE was removed above, so the socket is always the one in dir
    // that scan() connects to.
    env.push_back("FP_VIRTUAL_DEVICE=" + str(m_dir) + "/virtual-device");
    // A restarted daemon must be claimed again, so the old device path is dropped.
    m_device.clear();
    return m_fprintd.start(
        {m_launcher, str(scratch), str(mounted), kTarget, kFprintd, "--no-timeout"}, env,
        str(m_dir + QStringLiteral("/fprintd.log")));
}

bool FprintdPeer::stop()
{
    return m_fprintd.kill(timeouts::kStop);
}

QString FprintdPeer::log() const
{
    QFile f(m_dir + QStringLiteral("/fprintd.log"));
    // A missing or unreadable log reads as an empty string.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool FprintdPeer::claim()
{
    const QDBusMessage reply =
        m_bus.call(QDBusMessage::createMethodCall(kPeerService,
                                                  QStringLiteral("/net/reactivated/Fprint/Manager"),
                                                  QStringLiteral("net.reactivated.Fprint.Manager"),
                                                  QStringLiteral("GetDefaultDevice")),
                   QDBus::Block, static_cast<int>(timeouts::kCall.count()));
    // On a D-Bus error or timeout nothing is connected and no Claim is sent.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return false;
    }
    m_device = qvariant_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
    // The status matches are added before Claim, so no signal of the session can arrive unmatched.
    for (const char *member : {"EnrollStatus", "VerifyStatus"}) {
        m_bus.connect(kPeerService, m_device, kDeviceInterface, QString::fromLatin1(member),
                      &m_signals, SLOT(onStatus(QString, bool)));
    }
    return call(QStringLiteral("Claim"), {QStringLiteral("root")});
}

bool FprintdPeer::enroll(const QString &print)
{
    if (!call(QStringLiteral("EnrollStart"), {kFinger})) {
        return false;
    }
    // The virtual device asks for a handful of scans; more than enough here.
    for (int i = 0; i < 30 && !m_signals.done; ++i) {
        // count is read before the scan, so the wait ends on the status this scan causes, not on
        // one already recorded.
        const int before = m_signals.count;
        if (!scan(print) || !awaitStatus(before, timeouts::kSignal)) {
            return false;
        }
    }
    // The loop also stops after 30 scans without done, so success needs the last status to be
    // enroll-completed; EnrollStop is still sent in that case.
    const bool completed = m_signals.result == QLatin1String("enroll-completed");
    return call(QStringLiteral("EnrollStop")) && completed;
}

bool FprintdPeer::verifyOnce(const QString &print)
{
    if (!startVerify()) {
        return false;
    }
    const int before = m_signals.count;
    if (!scan(print) || !awaitStatus(before, timeouts::kSignal)) {
        return false;
    }
    // A match needs both verify-match and the finished flag from the signal this scan produced.
    const bool matched = m_signals.result == QLatin1String("verify-match") && m_signals.done;
    return stopVerify() && matched;
}

bool FprintdPeer::startVerify()
{
    // stopVerify waits on done, so a flag left set by an earlier session would end that wait at
    // once.
    m_signals.done = false;
    return call(QStringLiteral("VerifyStart"), {QStringLiteral("any")});
}

// A verification stopped before its result still reports its end, and that
// report must not be taken for the next verification's.
bool FprintdPeer::stopVerify()
{
    if (!call(QStringLiteral("VerifyStop"))) {
        return false;
    }
    // The end report is awaited for at most kQuiet; true is returned even if none arrives, because
    // VerifyStop itself succeeded.
    QDeadlineTimer deadline(timeouts::kQuiet.count());
    while (!m_signals.done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool FprintdPeer::call(const QString &member, const QList<QVariant> &args)
{
    // Every device call targets m_device, so before claim() the path is empty.
    QDBusMessage message =
        QDBusMessage::createMethodCall(kPeerService, m_device, kDeviceInterface, member);
    message.setArguments(args);
    const QDBusMessage reply =
        m_bus.call(message, QDBus::Block, static_cast<int>(timeouts::kCall.count()));
    // Errors and timeouts are printed with the member name to stderr and become false.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        std::fprintf(stderr, "fprintd %s: %s\n", str(member).c_str(),
                     str(reply.errorMessage()).c_str());
        return false;
    }
    return true;
}

// One command to the virtual device, on a connection of its own.
bool FprintdPeer::scan(const QString &print)
{
    const std::string path = str(m_dir) + "/virtual-device";
    const std::string command = "SCAN " + str(print);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must keep room for the terminating zero that addr's zero initialisation supplies,
    // so a path filling it is rejected.
    if (path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A short write counts as failure, and the socket is closed whether or not the send worked.
    const bool sent =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
        ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    ::close(fd);
    return sent;
}

bool FprintdPeer::awaitStatus(int countBefore, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout.count());
    // Any new signal ends the wait, whatever its status; callers inspect m_signals.result
    // themselves.
    while (m_signals.count == countBefore) {
        if (deadline.hasExpired()) {
            return false;
        }
        // m_signals lives on this thread, so its slot runs only when events are processed here;
        // without this, count would never change.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace bench
