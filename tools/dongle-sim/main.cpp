// dongle-sim-run: runs a command against the simulated dongle and takes
// script commands for the dongle on a control channel.
//   dongle-sim-run [--control PATH] [--touches N] [--template FID:NAME ...]
//                  [--verbose] -- COMMAND [ARGS...]

#include "control_line.h"
#include "tavik_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Options {
    std::string control; // FIFO path; empty: standard input
    // -1 means not given; main applies the value only when it is above 0.
    int touches = -1;
    std::vector<std::string> templates;
    bool verbose = false;
    // The words after "--", ending in nullptr so the vector can be handed to execvp directly.
    std::vector<char *> command; // null-terminated
};

// Self-pipe: the signal handler writes the signal number into [1], and serve's poll wakes on [0].
int g_signalPipe[2] = {-1, -1};

// Does only a one-byte write and restores errno, so it can interrupt the main loop at any point.
void onSignal(int signo)
{
    const unsigned char byte = static_cast<unsigned char>(signo);
    const int saved = errno;
    (void)!write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// Options must come before "--", and a value option needs a following word; anything else fails.
// True only when at least one command word follows "--"; without "--" the loop ends at argc and no
// command is collected.
bool parseOptions(int argc, char **argv, Options &o)
{
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--control" && hasValue) {
            o.control = argv[++i];
        } else if (arg == "--touches" && hasValue) {
            // atoi gives 0 for non-numeric text, which main then ignores like an absent value.
            o.touches = std::atoi(argv[++i]);
        } else if (arg == "--template" && hasValue) {
            o.templates.push_back(argv[++i]);
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else {
            return false;
        }
    }
    for (++i; i < argc; ++i)
        o.command.push_back(argv[i]);
    o.command.push_back(nullptr);
    return o.command.size() > 1;
}

// The parent gets the child's pid, or -1 when fork fails. The child puts the umockdev preload in
// front of any existing LD_PRELOAD, points UMOCKDEV_DIR at the simulated dongle, and execs; if
// exec fails it exits 127 via _exit, so the copied parent state runs no exit handlers.
pid_t startChild(const Options &o, const std::string &umockdevDir)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::string preload = "libumockdev-preload.so.0";
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("UMOCKDEV_DIR", umockdevDir.c_str(), 1);
    execvp(o.command[0], o.command.data());
    TAVIK_ERR("dongle-sim-run cannot start %s: %s\n", o.command[0], std::strerror(errno));
    _exit(127);
}

// An empty path means standard input; otherwise a FIFO with mode 0600 is created, or an existing
// one at that path is reused.
int openControl(const std::string &path)
{
    if (path.empty())
        return STDIN_FILENO;
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
        TAVIK_ERR("dongle-sim-run cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    // Opened for writing too, so the channel stays open between writers.
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// Shell-style: a normal exit passes its code through, a signal gives 128 plus its number, e.g.
// SIGTERM (15) gives 143.
int exitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Carries out the complete lines in `pending`; true when one said quit.
bool runLines(sim::SimulatedDongle &dongle, std::string &pending)
{
    // Only complete lines run; a trailing partial line stays in `pending` until a later read
    // completes it.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // One write per command: the verbose trace comes from another thread.
        std::ostringstream out;
        const dongle_sim_run::LineResult result =
            dongle_sim_run::applyControlLine(dongle, line, out);
        if (!out.str().empty()) {
            std::fputs(out.str().c_str(), stdout);
            std::fflush(stdout);
        }
        switch (result) {
        case dongle_sim_run::LineResult::Done:
            break;
        case dongle_sim_run::LineResult::Quit:
            return true;
        case dongle_sim_run::LineResult::Invalid:
            TAVIK_ERR("dongle-sim-run unknown command: %s\n", line.c_str());
            break;
        }
    }
    return false;
}

// Serves the control channel until the child ends; returns its wait status.
int serve(sim::SimulatedDongle &dongle, pid_t child, int control)
{
    std::string pending;
    for (;;) {
        // Once the control channel has ended, only the signal pipe is polled.
        pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {control, POLLIN, 0}};
        if (poll(fds, control >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            return -1;
        if (fds[0].revents & POLLIN) {
            unsigned char signo = 0;
            // SIGINT and SIGTERM are passed on to the child; SIGCHLD is not, and instead triggers
            // the non-blocking wait, which returns only once the child has ended.
            if (read(g_signalPipe[0], &signo, 1) == 1 && signo != SIGCHLD)
                kill(child, signo);
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child)
                return status;
        }
        // POLLHUP is included so the end of the input is seen and read returns 0.
        if (control >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buf[512];
            const ssize_t n = read(control, buf, sizeof buf);
            if (n > 0)
                pending.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                control = -1; // standard input ended; keep waiting for the child
            // On quit the child is asked to end with SIGTERM; serving goes on until its SIGCHLD
            // arrives, so its exit status is still collected.
            if (runLines(dongle, pending))
                kill(child, SIGTERM);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: dongle-sim-run [--control PATH] [--touches N] "
                             "[--template FID:NAME ...] [--verbose] -- COMMAND [ARGS...]\n");
        return 2;
    }
    sim::SimulatedDongle dongle;
    if (o.touches > 0)
        dongle.setTouchesPerEnroll(o.touches);
    for (const std::string &arg : o.templates) {
        if (!dongle_sim_run::addTemplateArg(dongle, arg)) {
            std::fprintf(stderr, "dongle-sim-run: bad --template %s\n", arg.c_str());
            return 2;
        }
    }
    if (o.verbose) {
        dongle.setCommandObserver([](const sim::Frame &f) {
            std::printf("dongle: 0x%02x %s p1=%d\n", f.ins(),
                        dongle_sim_run::instructionName(f.ins()), f.p1());
            std::fflush(stdout);
        });
    }
    // The pipe exists before any handler is installed, so a handler never writes to -1; O_CLOEXEC
    // keeps both ends out of the child.
    if (pipe2(g_signalPipe, O_CLOEXEC) != 0)
        return 1;
    for (int signo : {SIGINT, SIGTERM, SIGCHLD}) {
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        // SA_RESTART restarts system calls a signal interrupts where the system allows it; poll
        // failing with EINTR is also tolerated in serve.
        sa.sa_flags = SA_RESTART;
        sigaction(signo, &sa, nullptr);
    }
    // Opened before the fork, so a FIFO that cannot be made stops the run before the command
    // starts.
    const int control = openControl(o.control);
    if (control < 0)
        return 1;
    const pid_t child = startChild(o, dongle.umockdevDir());
    if (child < 0)
        return 1;
    const int status = serve(dongle, child, control);
    // The FIFO is removed after serving, whether this run created it or found it already there.
    if (!o.control.empty())
        unlink(o.control.c_str());
    // A poll failure (-1) gives exit code 1; otherwise the child's status is passed on.
    return status < 0 ? 1 : exitCode(status);
}
