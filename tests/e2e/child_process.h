#pragma once

// A child process of the test bed: started with fork/exec so that it dies
// with the test process (PR_SET_PDEATHSIG) even when the test crashes, with
// its standard output and error appended to a log file.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e
{

class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess(); // kills and reaps a child still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts argv[0] (looked up in PATH) with exactly `env`. `passFd`, when
    // not -1, is inherited by the child under the same number. Returns false
    // when the fork failed or a child is still running.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &logPath, int passFd = -1);

    pid_t pid() const { return m_pid; }
    bool started() const { return m_pid > 0; }
    bool running();
    // SIGTERM, then SIGKILL once `grace` has passed; reaps the child.
    // Returns true when the child is gone.
    bool stop(std::chrono::milliseconds grace);
    bool kill(std::chrono::milliseconds wait); // SIGKILL and reap
    // SIGTERM only, and wait for the exit; true when the child is gone.
    bool terminate(std::chrono::milliseconds wait);
    bool waitForExit(std::chrono::milliseconds timeout);
    // Once reaped: the exit status, or minus the signal that ended it.
    int exitStatus() const { return m_status; }

private:
    bool waitExit(std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

// The current environment without the named variables.
std::vector<std::string> environmentWithout(const std::vector<std::string> &names);

} // namespace e2e
