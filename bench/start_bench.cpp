// Start of the service until its bus name is owned, and the namespace
// launcher alone for comparison.

#include "bench_fixture.h"
#include "bench_options.h"
#include "bus_names.h"

#include <QDir>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace bench
{

class BenchStart : public BenchWithoutService
{
};

// Launch (the namespace launcher, then the service) until the bus announces
// the name's owner; then the launcher alone running /bin/true.
TEST_F(BenchStart, ProcessStartToBusName)
{
    for (int i = 0; i < options().runs; ++i) {
        const Mark m = mark();
        startService();
        if (HasFatalFailure()) {
            return;
        }
        Clock::time_point owned;
        if (!awaitNameOwned(m, e2e::kService, &owned)) {
            return;
        }
        figures().startMs.push_back(ms(owned - m.at));
        if (figures().processName.empty()) {
            figures().processName = processName(pid());
        }
        killService();
    }

    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/vfp-bench-XXXXXX"));
    ASSERT_TRUE(scratch.isValid());
    ASSERT_TRUE(QDir().mkpath(scratch.filePath(QStringLiteral("host"))));
    for (int i = 0; i < options().runs; ++i) {
        const std::string ns = scratch.filePath(QStringLiteral("ns-%1").arg(i)).toStdString();
        const std::string host = scratch.filePath(QStringLiteral("host")).toStdString();
        const char *argv[] = {VFP_BENCH_NS_LAUNCHER, ns.c_str(),
                              host.c_str(),          "/usr/share/nimbra-authentication/modes",
                              "/bin/true",           nullptr};
        const auto t0 = Clock::now();
        pid_t child = -1;
        if (posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) !=
            0) {
            problem("cannot run the namespace launcher");
            return;
        }
        int status = 0;
        waitpid(child, &status, 0);
        figures().launcherMs.push_back(ms(Clock::now() - t0));
    }
}

} // namespace bench
