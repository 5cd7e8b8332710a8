// fprintd beside the service, measured in the same run (--peer): start until
// the bus name is owned, memory idle and after verify cycles, CPU idle and
// while a verification waits for a finger; and the service's figures that
// only this comparison needs. Native builds only: the peer is a host program.

#include "bench_fixture.h"
#include "bench_options.h"
#include "bus_names.h"
#include "fprintd_peer.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace bench
{
namespace
{

const char *skipReason()
{
    if (!options().peer) {
        return "no --peer";
    }
    if (!qgetenv("VFP_SERVICE_EMULATOR").isEmpty()) {
        return "the peer runs beside the native build only";
    }
    return nullptr;
}

milliseconds cpuWindow()
{
    return milliseconds(options().cpuWindowSeconds * 1000);
}

} // namespace

class Peer : public Bench
{
protected:
    void SetUp() override
    {
        if (const char *reason = skipReason()) {
            GTEST_SKIP() << reason;
        }
        Bench::SetUp();
    }
};

// The service's memory after as many verifications as the peer runs, each
// with the finger on the sensor at the first poll.
TEST_F(Peer, ServiceAfterVerifyCycles)
{
    dongle().addTemplate(0, "v1");
    int done = 0;
    for (int i = 0; i < options().verifyCycles; ++i) {
        Clock::time_point result;
        if (!verifyMatch(QStringLiteral("v1"), mark(), &result)) {
            return;
        }
        ++done;
    }
    idle(milliseconds(1000));
    figures().peer.serviceAfterCycles = memory(pid());
    figures().peer.serviceCycles = done;
}

class PeerFprintd : public BenchWithoutService
{
protected:
    void SetUp() override
    {
        if (const char *reason = skipReason()) {
            GTEST_SKIP() << reason;
        }
        BenchWithoutService::SetUp();
    }

    // Milliseconds from `launch` until the bus announced an owner of `name`.
    double timedStart(const std::function<void()> &launch, const QString &name)
    {
        const Mark m = mark();
        launch();
        Clock::time_point owned;
        return awaitNameOwned(m, name, &owned) ? ms(owned - m.at) : -1;
    }
};

TEST_F(PeerFprintd, SideBySide)
{
    if (!FprintdPeer::installed()) {
        problem("fprintd is not installed (scripts/bench.sh --peer installs it)");
        return;
    }
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vfp-peer-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    FprintdPeer peer(bus(), busAddress(), dir.path(), VFP_BENCH_NS_LAUNCHER);
    PeerFigures &f = figures().peer;
    f.version = FprintdPeer::versions();

    const Mark m = mark();
    Clock::time_point owned;
    ASSERT_TRUE(peer.startAuthority(VFP_BENCH_AUTHORITY));
    ASSERT_TRUE(awaitNameOwned(m, kAuthorityService, &owned));
    for (int i = 0; i < options().runs; ++i) {
        if (i > 0) {
            ASSERT_TRUE(peer.stop());
        }
        f.serviceStartMs.push_back(timedStart([this] { startService(); }, e2e::kService));
        killService();
        f.bareStartMs.push_back(timedStart([this] { startBareService(); }, e2e::kService));
        killService();
        f.startMs.push_back(timedStart([&peer] { ASSERT_TRUE(peer.start()); }, kPeerService));
        ASSERT_FALSE(HasFailure()) << peer.log().toStdString();
    }

    idle(milliseconds(1000));
    f.idle = memory(peer.pid());
    f.idleCpu = cpuOver("fprintd idle", cpuWindow(), peer.pid());

    ASSERT_TRUE(peer.claim()) << peer.log().toStdString();
    ASSERT_TRUE(peer.enroll(QStringLiteral("peer-finger"))) << peer.log().toStdString();
    ASSERT_TRUE(peer.startVerify()) << peer.log().toStdString();
    f.waitingCpu = cpuOver("fprintd verification waiting", cpuWindow(), peer.pid());
    ASSERT_TRUE(peer.stopVerify());

    for (int i = 0; i < options().verifyCycles; ++i) {
        if (!peer.verifyOnce(QStringLiteral("peer-finger"))) {
            problem("fprintd verification " + std::to_string(i + 1) +
                    " did not match: " + peer.lastStatus().toStdString());
            std::fprintf(stderr, "---- fprintd log ----\n%s---- end of fprintd log ----\n",
                         peer.log().toUtf8().constData());
            return;
        }
        ++f.cycles;
    }
    idle(milliseconds(1000));
    f.afterCycles = memory(peer.pid());
    f.measured = true;
    EXPECT_TRUE(peer.stop());
}

} // namespace bench
