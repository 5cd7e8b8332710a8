#pragma once

// A program the test runs and watches: standard input from a given text,
// standard output and error kept apart, exit status or ending signal. It
// dies with the test process.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pamtest
{

class ProgramRun
{
public:
    // `dir` holds the input and output files, named after `tag`.
    ProgramRun(std::string dir, std::string tag);
    ~ProgramRun(); // kills and reaps a program still running
    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;

    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &input = {});
    pid_t pid() const { return m_pid; }
    bool running();
    // Waits for the end, dispatching the test's bus events meanwhile.
    bool waitExit(std::chrono::milliseconds timeout);
    void signal(int signo);

    bool exited() const { return m_exited; }
    int exitCode() const { return m_exitCode; } // -1 unless it exited normally
    int endSignal() const { return m_signal; }  // 0 unless a signal ended it
    std::string out() const;
    std::string err() const;
    std::string all() const { return out() + err(); }
    static std::string readFile(const std::string &path);
    std::chrono::milliseconds elapsed() const { return m_elapsed; }

private:
    std::string file(const char *kind) const;

    std::string m_dir;
    std::string m_tag;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_exitCode = -1;
    int m_signal = 0;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::milliseconds m_elapsed{0};
};

} // namespace pamtest
