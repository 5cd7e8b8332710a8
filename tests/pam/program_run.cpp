/*
 * Runs a test's program in a forked child whose standard input comes from a file written from a
 * given text, and whose standard output and error go to separate files named after the tag. start
 * writes and opens those files, forks and execs. running polls the child with waitpid without
 * blocking, and at the first end it sees it records the exit code, the ending signal and the
 * elapsed time. waitExit, signal and the destructor all ask running first, so the child is reaped
 * only once. The output files are read back on demand, during the run or after it.
 */
#include "program_run.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace pamtest
{
namespace
{

// Builds an argv/envp-style array pointing into `strings` and ending in nullptr, so {"id","-un"}
// gives three entries; the pointers stay valid only while `strings` lives unchanged.
std::vector<char *> cStrings(const std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (const std::string &s : strings) {
        out.push_back(const_cast<char *>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// A file that cannot be opened yields an empty string, because the stream then supplies no
// characters.
std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs in the forked child of a multi-threaded process: async-signal-safe
// calls only. Signals start as a shell would leave them.
[[noreturn]] void execChild(char *const argv[], char *const envp[], const int fds[3], pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come; comparing
    // against the pid taken before fork catches that.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // A blocked mask is inherited through both fork and exec, so it is cleared here.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored dispositions survive exec, so these four are set back to default explicitly.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) {
        ::sigaction(sig, &dfl, nullptr);
    }
    // dup2 clears close-on-exec on 0, 1 and 2, so only those survive exec, while the O_CLOEXEC
    // originals and everything from 3 up are closed.
    for (int i = 0; i < 3; ++i) {
        ::dup2(fds[i], i);
    }
    ::close_range(3, UINT_MAX, 0);
    ::execvpe(argv[0], argv, envp);
    ::_exit(127);
}

} // namespace

ProgramRun::ProgramRun(std::string dir, std::string tag)
    : m_dir(std::move(dir)), m_tag(std::move(tag))
{
}

ProgramRun::~ProgramRun()
{
    if (running()) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

std::string ProgramRun::file(const char *kind) const
{
    return m_dir + "/" + m_tag + "." + kind;
}

bool ProgramRun::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &input)
{
    // An empty argv is refused, and so is a second start after a successful one; a failed start
    // leaves m_pid at -1, so it can be tried again.
    if (argv.empty() || m_pid > 0) {
        return false;
    }
    {
        // The scope closes and flushes the input file before it is reopened for reading.
        std::ofstream in(file("in"), std::ios::trunc);
        in << input;
    }
    const int fds[3] = {
        ::open(file("in").c_str(), O_RDONLY | O_CLOEXEC),
        ::open(file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
        ::open(file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
    };
    // The arrays are built before fork because the child must not allocate.
    const std::vector<char *> cArgv = cStrings(argv);
    const std::vector<char *> cEnv = cStrings(env);
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    // If any open failed, no fork happens: pid stays -1 and start returns false.
    if (fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0) {
        m_started = std::chrono::steady_clock::now();
        pid = ::fork();
        if (pid == 0) {
            execChild(cArgv.data(), cEnv.data(), fds, parent);
        }
    }
    // The parent's copies are closed whether or not a child was started; the child holds its own.
    for (const int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    m_pid = pid;
    return pid > 0;
}

bool ProgramRun::running()
{
    if (m_pid <= 0 || m_exited) {
        return false;
    }
    int status = 0;
    // Zero means the child still runs; any other result is taken as its end.
    if (::waitpid(m_pid, &status, WNOHANG) == 0) {
        return true;
    }
    m_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - m_started);
    m_exited = true;
    // An exit(1) records code 1 and signal 0; death by SIGINT records code -1 and SIGINT.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return false;
}

bool ProgramRun::waitExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Events are dispatched so that the test's bus service can answer the child while this
        // loop waits.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A timeout returns false at once; a run that was never started also returns false, since
    // m_exited stays false.
    return m_exited;
}

void ProgramRun::signal(int signo)
{
    if (running()) {
        ::kill(m_pid, signo);
    }
}

std::string ProgramRun::readFile(const std::string &path)
{
    return readAll(path);
}

std::string ProgramRun::out() const
{
    return readAll(file("out"));
}

std::string ProgramRun::err() const
{
    return readAll(file("err"));
}

} // namespace pamtest
