/*
 * Starts test-bed helpers and tracks them. start forks; the child points stdin at /dev/null and
 * stdout and stderr at an append-mode log, resets its signal mask and handlers, closes inherited
 * descriptors except passFd, and execs argv[0] with the given environment. The parent keeps only
 * the pid. running() polls waitpid with WNOHANG; on its first non-zero result it marks the child
 * reaped and records the status. stop, terminate, kill, waitExit and the destructor all check
 * running() first, so a reaped pid is never signalled or waited on again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <thread>

extern char **environ;

namespace e2e
{
namespace
{

// The pointers borrow the strings' buffers, so the source vector must outlive the result. The
// trailing nullptr is the terminator that execvpe needs.
std::vector<char *> cStrings(const std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (const std::string &s : strings) {
        out.push_back(const_cast<char *>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child of a multi-threaded process: async-signal-safe
// calls only.
[[noreturn]] void execChild(char *const argv[], char *const envp[], int logFd, int passFd,
                            pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG covers only a parent that dies after the call. Comparing with the pid taken
    // before the fork catches a parent that died in between.
    if (::getppid() != parent) {
        ::_exit(127); // the test process is already gone
    }

    // The child inherits the parent's blocked mask and signal dispositions. Clearing the mask and
    // restoring defaults lets the SIGTERM sent by stop or terminate end the program, and stops an
    // ignored SIGPIPE from carrying over through exec.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) {
        ::sigaction(sig, &dfl, nullptr);
    }

    // If /dev/null cannot be opened, stdin is left as inherited.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
    }
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);

    // passFd keeps its number: its close-on-exec flag is cleared and the ranges on either side of
    // it are closed. With passFd 7, descriptors 3–6 and 8 upward are closed, and 0 to 2 are always
    // kept.
    if (passFd > 2) {
        ::fcntl(passFd, F_SETFD, 0);
        ::close_range(3, static_cast<unsigned>(passFd) - 1, 0);
        ::close_range(static_cast<unsigned>(passFd) + 1, UINT_MAX, 0);
    } else {
        ::close_range(3, UINT_MAX, 0);
    }

    ::execvpe(argv[0], argv, envp);
    ::_exit(127);
}

} // namespace

ChildProcess::~ChildProcess()
{
    if (running()) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool ChildProcess::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &logPath, int passFd)
{
    // Refused while a child is running, so m_pid always names a single child.
    if (argv.empty() || running()) {
        return false;
    }
    const std::vector<char *> cArgv = cStrings(argv);
    const std::vector<char *> cEnv = cStrings(env);
    // Opened with O_CLOEXEC in the parent. The dup2 copies onto 1 and 2 do not carry the flag, so
    // only they survive the exec.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        execChild(cArgv.data(), cEnv.data(), logFd, passFd, parent);
    }
    ::close(logFd);
    if (pid < 0) {
        return false;
    }
    m_pid = pid;
    m_reaped = false;
    return true;
}

bool ChildProcess::running()
{
    if (m_pid <= 0 || m_reaped) {
        return false;
    }
    int status = 0;
    const pid_t reaped = ::waitpid(m_pid, &status, WNOHANG);
    if (reaped == 0) {
        return true;
    }
    m_reaped = true; // exited and reaped now (or not our child at all)
    if (reaped == m_pid) {
        // A normal exit gives its code; a child killed by SIGKILL gives -9.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    return false;
}

bool ChildProcess::waitExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (!running()) {
        return true;
    }
    ::kill(m_pid, SIGTERM);
    // SIGKILL follows only if the child survives the grace period after SIGTERM, so the total wait
    // can reach twice grace.
    return waitExit(grace) || kill(grace);
}

bool ChildProcess::terminate(std::chrono::milliseconds wait)
{
    if (!running()) {
        return true;
    }
    ::kill(m_pid, SIGTERM);
    return waitExit(wait);
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    return waitExit(timeout);
}

bool ChildProcess::kill(std::chrono::milliseconds wait)
{
    if (!running()) {
        return true;
    }
    ::kill(m_pid, SIGKILL);
    return waitExit(wait);
}

std::vector<std::string> environmentWithout(const std::vector<std::string> &names)
{
    std::vector<std::string> out;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // An entry without '=' is compared whole as its name. Names are matched exactly, and every
        // entry with a listed name is dropped.
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const std::string &n : names) {
            drop = drop || n == name;
        }
        if (!drop) {
            out.push_back(entry);
        }
    }
    return out;
}

} // namespace e2e
