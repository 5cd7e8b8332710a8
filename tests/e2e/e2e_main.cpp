#include <QCoreApplication>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// The bus client of the test bed needs an application object and its event
// loop on the main thread.
int main(int argc, char **argv)
{
    // Mounts a test makes (a small file system over the mode directory, a
    // read-only bind) stay in this process's own mount namespace, which the
    // service's namespace copies, and vanish with the process. Done before
    // any thread starts, so every thread and child shares it.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0) {
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
