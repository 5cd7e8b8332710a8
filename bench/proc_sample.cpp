/*
 * Reads a process's CPU time and memory from the text files under /proc. sampleCpu takes utime and
 * stime from stat and adds up each thread's on-CPU nanoseconds from its schedstat. memory picks
 * labelled lines out of status and smaps_rollup, and processName reads comm. A file that cannot be
 * read comes back as an empty string, so the fields it would fill keep their defaults of 0 or -1.
 */
#include "proc_sample.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace bench
{
namespace
{

// A missing or unreadable file yields an empty string rather than an error.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

CpuSample sampleCpu(pid_t pid)
{
    CpuSample sample;
    sample.ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    const std::string base = "/proc/" + std::to_string(pid);
    // Fields after the command name, which ends at the last ')': state is
    // field 3, utime field 14 and stime field 15.
    const std::string stat = readFile(base + "/stat");
    // The last ')' is used because the command name itself may contain ')' or spaces. Skipping ")
    // " makes the first token field 3.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        uint64_t utime = 0;
        uint64_t stime = 0;
        // n is the field number of the token just read, so the loop stops after stime.
        for (int n = 3; n <= 15 && rest >> field; ++n) {
            if (n == 14) {
                utime = std::stoull(field);
            } else if (n == 15) {
                stime = std::stoull(field);
            }
        }
        sample.ticks = utime + stime;
        sample.userTicks = utime;
    }
    // Only threads still listed under task are summed, so time spent by threads that have exited
    // is lost.
    if (DIR *tasks = opendir((base + "/task").c_str())) {
        while (const dirent *entry = readdir(tasks)) {
            // Skips the "." and ".." entries.
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::istringstream sched(readFile(base + "/task/" + entry->d_name + "/schedstat"));
            uint64_t onCpu = 0;
            if (sched >> onCpu) {
                sample.runNanos += onCpu;
            }
        }
        closedir(tasks);
    }
    return sample;
}

namespace
{

long field(const std::string &text, const std::string &name)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) {
            // stol skips the spaces and stops at " kB", so "VmRSS:    1234 kB" gives 1234.
            return std::stol(line.substr(name.size()));
        }
    }
    return -1;
}

} // namespace

Memory memory(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string status = readFile(base + "/status");
    Memory m;
    m.rssKiB = field(status, "VmRSS:");
    m.anonKiB = field(status, "RssAnon:");
    m.fileKiB = field(status, "RssFile:");
    m.pssKiB = field(readFile(base + "/smaps_rollup"), "Pss:");
    return m;
}

std::string processName(pid_t pid)
{
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    // comm ends with a newline, which is removed here.
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

} // namespace bench
