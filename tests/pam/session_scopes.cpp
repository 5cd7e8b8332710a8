/*
 * Makes cgroup directories named like logind session scopes and removes them again. hierarchy
 * picks the first cgroup2 mount of two candidate paths, otherwise the named systemd hierarchy.
 * create makes a fresh slice and a scope inside it, recording each directory in m_dirs as it is
 * made. The destructor walks m_dirs backwards, killing any listed processes and then removing each
 * directory.
 */
#include "session_scopes.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace pamtest
{
namespace
{

bool isCgroup2(const char *path)
{
    struct statfs fs {
    };
    return ::statfs(path, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

std::vector<pid_t> processesIn(const std::string &dir)
{
    std::ifstream procs(dir + "/cgroup.procs");
    std::vector<pid_t> out;
    // Reading stops at end of file or at unparsable text; a missing file gives an empty list.
    for (pid_t pid = 0; procs >> pid;) {
        out.push_back(pid);
    }
    return out;
}

// A cgroup holding processes cannot be removed: they go first.
void empty(const std::string &dir)
{
    // The ten-second limit keeps a process that will not die from hanging the destructor; the
    // rmdir that follows then fails and perror reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::vector<pid_t> pids = processesIn(dir);
        if (pids.empty() || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        for (const pid_t pid : pids) {
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::string SessionScopes::hierarchy()
{
    if (isCgroup2("/sys/fs/cgroup/")) {
        return "/sys/fs/cgroup";
    }
    if (isCgroup2("/sys/fs/cgroup/unified/")) {
        return "/sys/fs/cgroup/unified";
    }
    return "/sys/fs/cgroup/systemd";
}

std::string SessionScopes::create(const std::string &id)
{
    // The test's pid plus the count of directories made so far keeps names distinct: with pid 1234
    // and two directories already made, the slice is vfp-pam-1234-2.slice.
    const std::string slice = hierarchy() + "/vfp-pam-" + std::to_string(::getpid()) + "-" +
                              std::to_string(m_dirs.size()) + ".slice";
    if (::mkdir(slice.c_str(), 0755) != 0) {
        std::perror(slice.c_str());
        return {};
    }
    // The slice is recorded before the scope is tried, so it is still removed if the scope's mkdir
    // fails.
    m_dirs.push_back(slice);
    const std::string scope = slice + "/session-" + id + ".scope";
    if (::mkdir(scope.c_str(), 0755) != 0) {
        std::perror(scope.c_str());
        return {};
    }
    m_dirs.push_back(scope);
    return scope;
}

SessionScopes::~SessionScopes()
{
    // Going in reverse removes each scope before its slice, because a cgroup that still has
    // children cannot be removed.
    for (auto dir = m_dirs.rbegin(); dir != m_dirs.rend(); ++dir) {
        empty(*dir);
        if (::rmdir(dir->c_str()) != 0) {
            std::perror(dir->c_str());
        }
    }
}

} // namespace pamtest
