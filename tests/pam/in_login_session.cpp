// Runs a command in a login session as logind records it, inside the test's
// private mount namespace (run-pam-namespace.sh gives it an empty /run):
//
//   pam_in_login_session ID local|remote UID SCOPE_DIR COMMAND [ARG...]
//
// Writes /run/systemd/sessions/ID as logind writes its session files, moves
// this process into the cgroup SCOPE_DIR (a directory "session-ID.scope" in
// the hierarchy libsystemd reads a process's session from, made by the test),
// then asks libsystemd, as any program would, which session this process is
// in and whether it is remote. Only when both answers are the ones asked for
// does it run COMMAND, as the same process; otherwise it says what it saw
// and exits with status 125.

#include <systemd/sd-login.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace
{

constexpr int kFailed = 125;

bool writeSessionFile(const std::string &id, bool remote, const std::string &uid)
{
    if ((::mkdir("/run/systemd", 0755) != 0 && errno != EEXIST) ||
        (::mkdir("/run/systemd/sessions", 0755) != 0 && errno != EEXIST)) {
        return false;
    }
    std::ofstream file("/run/systemd/sessions/" + id, std::ios::trunc);
    file << "# This is private data. Do not parse.\n"
         << "UID=" << uid << "\n"
         << "ACTIVE=1\n"
         << "IS_DISPLAY=0\n"
         << "STATE=active\n"
         << "REMOTE=" << (remote ? 1 : 0) << "\n"
         << "TYPE=tty\n"
         << "ORIGINAL_TYPE=tty\n"
         << "CLASS=user\n"
         << "SCOPE=session-" << id << ".scope\n"
         << (remote ? "SERVICE=sshd\nREMOTE_HOST=192.0.2.7\n" : "SERVICE=login\nSEAT=seat0\n");
    return static_cast<bool>(file.flush());
}

bool enterScope(const std::string &scopeDir)
{
    std::ofstream procs(scopeDir + "/cgroup.procs");
    procs << ::getpid() << "\n";
    return static_cast<bool>(procs.flush());
}

// What libsystemd makes of this process; true when it is what was asked.
bool libsystemdAgrees(const std::string &id, bool remote)
{
    char *session = nullptr;
    const int found = sd_pid_get_session(0, &session);
    const int isRemote = sd_session_is_remote(nullptr);
    const bool agrees =
        found >= 0 && session != nullptr && id == session && isRemote == (remote ? 1 : 0);
    std::fprintf(stderr, "in_login_session: libsystemd sees session %s (%d), remote %d\n",
                 session != nullptr ? session : "-", found, isRemote);
    std::free(session);
    return agrees;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6 || (std::strcmp(argv[2], "local") != 0 && std::strcmp(argv[2], "remote") != 0)) {
        std::fprintf(stderr, "usage: %s ID local|remote UID SCOPE_DIR COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    const std::string id = argv[1];
    const bool remote = std::strcmp(argv[2], "remote") == 0;
    if (!writeSessionFile(id, remote, argv[3])) {
        std::perror("in_login_session: session file");
        return kFailed;
    }
    if (!enterScope(argv[4])) {
        std::perror("in_login_session: cgroup");
        return kFailed;
    }
    if (!libsystemdAgrees(id, remote)) {
        return kFailed;
    }
    ::execvp(argv[5], argv + 5);
    std::perror("in_login_session: exec");
    return kFailed;
}
