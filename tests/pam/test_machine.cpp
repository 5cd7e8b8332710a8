/*
 * Builds a temporary directory that serves as the private machine's /etc: passwd, group, shadow,
 * sudoers and pam.d, plus a datagram socket that collects syslog lines. The constructor writes
 * every file and binds the socket; because the steps are chained with &&, it stops at the first
 * failure and m_valid is true only if all of them succeeded. Tests then add services with
 * writePamService and read the log with logLines, which keeps every line received so far.
 */
#include "test_machine.h"

#include <QDir>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

namespace pamtest
{
namespace
{

// kPassword, hashed as pam_unix reads it from shadow.
constexpr const char *kPasswordHash =
    "$6$vfpTestSalt0001$BujpIS4trHeovF2TvnJ.adKOInUzKGpPJDpL/8Bd5.p/VNvkJty5b8jzXougIl."
    "W90EgY8i88ATQRuWR3cg2M0";

constexpr TestUser kUsers[] = {kAlice, kBob, kCarol, kLocker, kOutsider};

// The locker gets the named kLockerGroup; every other user gets a group named after itself, with
// gid equal to uid.
std::string groupName(const TestUser &user)
{
    return user.uid == kLocker.uid ? kLockerGroup : user.name;
}

// Daemons started in the machine that leave root for an account of their
// own (polkitd): the host's entry, so that the bus daemon outside and the
// daemon inside agree on its uid.
const passwd *hostDaemonAccount()
{
    // Null when the host has no such account; no entry is added then.
    return ::getpwnam("polkitd");
}

std::string passwdText()
{
    std::string text = "root:x:0:0:root:/root:/bin/sh\n";
    for (const TestUser &u : kUsers) {
        // kAlice gives "vfpalice:x:4101:4101::/:/bin/sh".
        text += std::string(u.name) + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.uid) +
                "::/:/bin/sh\n";
    }
    if (const passwd *daemon = hostDaemonAccount()) {
        text += std::string(daemon->pw_name) + ":x:" + std::to_string(daemon->pw_uid) + ":" +
                std::to_string(daemon->pw_gid) + "::/nonexistent:/usr/sbin/nologin\n";
    }
    return text;
}

std::string groupText()
{
    std::string text = "root:x:0:\n";
    for (const TestUser &u : kUsers) {
        // kLocker gives "nogroup:x:65534:".
        text += groupName(u) + ":x:" + std::to_string(u.uid) + ":\n";
    }
    if (const passwd *daemon = hostDaemonAccount()) {
        text += std::string(daemon->pw_name) + ":x:" + std::to_string(daemon->pw_gid) + ":\n";
    }
    return text;
}

std::string shadowText()
{
    // The `*` in root's entry allows no password login; every test user shares the one hash.
    std::string text = "root:*:19000:0:99999:7:::\n";
    for (const TestUser &u : kUsers) {
        text += std::string(u.name) + ":" + kPasswordHash + ":19000:0:99999:7:::\n";
    }
    return text;
}

// Every run authenticates afresh (the namespace's /run starts empty anyway).
std::string sudoersText()
{
    // With passwd_tries=1, one wrong password ends sudo, and timestamp_timeout=0 keeps no cached
    // credential between runs.
    return std::string("Defaults !lecture, !fqdn, !mail_badpass, passwd_tries=1\n"
                       "Defaults timestamp_timeout=0\n"
                       "root ALL=(ALL:ALL) ALL\n") +
           kAlice.name + " ALL=(ALL:ALL) ALL\n";
}

} // namespace

// QTemporaryDir fills in the XXXXXX; the directory is made 0755 so unprivileged programs can reach
// it.
TestMachine::TestMachine() : m_dir(QDir::tempPath() + QStringLiteral("/vfp-pam-XXXXXX"))
{
    // Unprivileged test programs read passwd and reach the log socket.
    m_valid = m_dir.isValid() && ::chmod(m_dir.path().toLocal8Bit().constData(), 0755) == 0 &&
              QDir().mkpath(m_dir.filePath(QStringLiteral("pam.d"))) &&
              writeFile("passwd", passwdText(), 0644) && writeFile("group", groupText(), 0644) &&
              writeFile("shadow", shadowText(), 0640) &&
              writeFile("sudoers", sudoersText(), 0440) &&
              writeFile("pam.d/other", "# nothing for other services\n", 0644) && bindLogSocket();
}

TestMachine::~TestMachine()
{
    if (m_logFd >= 0) {
        ::close(m_logFd);
    }
}

std::string TestMachine::etcDir() const
{
    return m_dir.path().toStdString();
}

std::string TestMachine::logSocket() const
{
    return path("log.socket");
}

std::string TestMachine::path(const std::string &name) const
{
    return etcDir() + "/" + name;
}

bool TestMachine::writeFile(const std::string &name, const std::string &content, int mode)
{
    const std::string file = path(name);
    {
        std::ofstream out(file, std::ios::trunc);
        out << content;
        // A failed write returns false before chmod is attempted.
        if (!out.flush()) {
            return false;
        }
    }
    // The mode is set after writing because ofstream creates files with a default mode filtered by
    // the umask; shadow is 0640 and sudoers 0440.
    return ::chmod(file.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool TestMachine::writePamService(const std::string &service, const std::string &content)
{
    return writeFile("pam.d/" + service, content, 0644);
}

bool TestMachine::bindLogSocket()
{
    // The socket is nonblocking, so recv in logLines returns at once when nothing is queued.
    m_logFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string file = logSocket();
    // sun_path must hold the path plus its terminating NUL.
    if (m_logFd < 0 || file.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
    // Mode 0666 lets unprivileged programs send to the socket.
    return ::bind(m_logFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
           ::chmod(file.c_str(), 0666) == 0;
}

std::vector<std::string> TestMachine::logLines()
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(m_logFd, buf, sizeof buf, 0);
        // On the nonblocking socket, recv returns -1 once the queue is drained; an empty datagram
        // (0) also stops the loop. Each datagram becomes one entry, and any longer than the buffer
        // is truncated.
        if (n <= 0) {
            break;
        }
        m_log.emplace_back(buf, static_cast<size_t>(n));
    }
    return m_log;
}

} // namespace pamtest
