#pragma once

// Standard error of this process redirected into a file of its own for the
// length of a test, which the test can make look like the journal's stream:
// JOURNAL_STREAM then names the file's device and inode, as systemd does.

#include "log_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace log_test
{

class CapturedStderr
{
public:
    CapturedStderr()
    {
        char path[] = "/tmp/vfp-log-test-XXXXXX";
        m_fd = ::mkstemp(path);
        m_path = path;
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(::dup2(m_fd, STDERR_FILENO), STDERR_FILENO);
    }
    ~CapturedStderr()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_fd);
        ::unlink(m_path.c_str());
        ::unsetenv("JOURNAL_STREAM");
        ::unsetenv(tavik::kLogAllVariable);
        tavik::chooseSink();
    }
    CapturedStderr(const CapturedStderr &) = delete;
    CapturedStderr &operator=(const CapturedStderr &) = delete;

    // "DEVICE:INODE" of the file.
    std::string stream() const
    {
        struct stat st {
        };
        EXPECT_EQ(::fstat(m_fd, &st), 0);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }

    // JOURNAL_STREAM names this file (or is left unset), then the sink is
    // chosen as at the service's start.
    void choose(bool journal, const char *logAll = nullptr)
    {
        if (journal) {
            ::setenv("JOURNAL_STREAM", stream().c_str(), 1);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
        if (logAll) {
            ::setenv(tavik::kLogAllVariable, logAll, 1);
        } else {
            ::unsetenv(tavik::kLogAllVariable);
        }
        tavik::chooseSink();
    }

    // What was written so far, with each statement's line number taken out
    // ("tavik[]"), so that expectations do not depend on this file's layout.
    std::string text() const
    {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(m_fd, buf, sizeof buf, at);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        static const std::regex number(R"(tavik\[\d+\])");
        return std::regex_replace(out, number, "tavik[]");
    }

private:
    int m_fd = -1;
    int m_saved = -1;
    std::string m_path;
};

} // namespace log_test
