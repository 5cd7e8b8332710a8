// The service built with Qt 6 beside the one built here (Qt 5), in turns in
// the same run and on the same bus and dongle (--qt6 names the other build's
// program): start until the bus name is owned, resident memory after start,
// CPU while a verification waits for a touch. Native builds only.

#include "bench_fixture.h"
#include "bench_options.h"
#include "bus_names.h"
#include "instructions.h"

#include <fstream>

namespace bench
{
namespace
{

using sim::ins::kTouchPoll;

// The QtCore library a process has mapped, by its file name (which carries
// the version, e.g. "libQt6Core.so.6.4.2"); empty when none.
std::string mappedQtCore(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.rfind('/');
        if (slash == std::string::npos) {
            continue;
        }
        const std::string file = line.substr(slash + 1);
        if (file.rfind("libQt", 0) == 0 && file.find("Core.so") != std::string::npos) {
            return file;
        }
    }
    return {};
}

} // namespace

class QtBuilds : public BenchWithoutService
{
protected:
    void SetUp() override
    {
        if (options().qt6Service.empty()) {
            GTEST_SKIP() << "no --qt6";
        }
        if (!qgetenv("VFP_SERVICE_EMULATOR").isEmpty()) {
            GTEST_SKIP() << "the Qt 6 build is a native one";
        }
        BenchWithoutService::SetUp();
    }

    QString serviceBinary() const override
    {
        return m_build == 1 ? QString::fromStdString(options().qt6Service)
                            : BenchWithoutService::serviceBinary();
    }

    // Starts build 0 (this one's) or 1 (--qt6) and returns the milliseconds
    // until the bus announced the name's owner; below zero when it did not.
    double startBuild(int build)
    {
        m_build = build;
        const Mark m = mark();
        startService();
        Clock::time_point owned;
        if (HasFatalFailure() || !awaitNameOwned(m, e2e::kService, &owned)) {
            return -1;
        }
        QtBuildFigures &f = figures().qtBuilds;
        if (f.qt[build].empty()) {
            f.qt[build] = mappedQtCore(pid());
        }
        return ms(owned - m.at);
    }

    int m_build = 0;
};

TEST_F(QtBuilds, SideBySide)
{
    QtBuildFigures &f = figures().qtBuilds;
    // In turns, the first build alternating, so that the machine's load
    // weighs on both alike.
    for (int i = 0; i < options().runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int build = (i + k) % 2;
            const double started = startBuild(build);
            if (started < 0) {
                return;
            }
            f.startMs[build].push_back(started);
            killService();
        }
    }

    dongle().addTemplate(0, "q1");
    for (int build = 0; build < 2; ++build) {
        if (startBuild(build) < 0) {
            return;
        }
        idle(milliseconds(1000));
        f.afterStart[build] = memory(pid());
        const size_t from = m_frames->size();
        if (!replied(call(QStringLiteral("Verify"), {QStringLiteral("q1")}), "Verify")) {
            return;
        }
        if (!awaitFrames(from, kTouchPoll, 3)) {
            problem("the verification worker of build " + std::to_string(build) + " does not poll");
            return;
        }
        f.waiting[build] =
            cpuOver("verification waiting", milliseconds(options().cpuWindowSeconds * 1000));
        call(QStringLiteral("StopVerify"));
        killService();
    }
    f.measured = true;
}

} // namespace bench
