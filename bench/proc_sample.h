#pragma once

// What /proc tells about a running process.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace bench
{

struct CpuSample {
    uint64_t ticks = 0;     // utime + stime of the whole process, in clock ticks
    uint64_t userTicks = 0; // utime alone
    uint64_t runNanos = 0;  // sum over its live threads of the time spent on a CPU
    double ticksPerSecond = 100;
};

CpuSample sampleCpu(pid_t pid);
struct Memory {
    long rssKiB = -1;  // VmRSS
    long anonKiB = -1; // RssAnon: the process's own pages
    long fileKiB = -1; // RssFile: mapped files, above all shared libraries
    long pssKiB = -1;  // Pss: shared pages counted by their share
};
Memory memory(pid_t pid);
std::string processName(pid_t pid);

} // namespace bench
