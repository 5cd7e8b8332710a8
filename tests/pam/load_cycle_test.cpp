// The module loaded, used and unloaded again and again in one process, as a
// long-running host (a display manager, a lock screen) would: nothing may be
// left behind. 500 rounds end at the skip after ListFingers (nobody has no
// finger listed); under valgrind, rounds that pass with a finger through the
// whole verification are mixed in.

#include "pam_fixture.h"

#include <cstdlib>
#include <regex>

namespace pamtest
{
namespace
{

struct Sample {
    int fds = -1;
    long threads = -1;
    long heap = -1;
    long rssKiB = -1;
};

Sample sampleOf(const std::string &output, const char *when)
{
    const std::regex line(std::string(when) +
                          R"( round=\d+ fds=(\d+) threads=(\d+) heap=(\d+) rss_kib=(\d+))");
    std::smatch m;
    Sample s;
    if (std::regex_search(output, m, line)) {
        s.fds = std::stoi(m[1]);
        s.threads = std::stol(m[2]);
        s.heap = std::stol(m[3]);
        s.rssKiB = std::stol(m[4]);
    }
    return s;
}

int resultCount(const std::string &output, int code)
{
    const std::regex line("result " + std::to_string(code) + R"(: (\d+))");
    std::smatch m;
    return std::regex_search(output, m, line) ? std::stoi(m[1]) : 0;
}

class LoadCycle : public PamFixture
{
protected:
    void SetUp() override
    {
        if (emulated()) {
            GTEST_SKIP() << "the load cycle runs on the host's architecture only";
        }
        PamFixture::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        // Host users: the driver runs outside the private namespace.
        plantFile(QStringLiteral("root"), kAliceFinger);
        dongle().putFinger(kAliceFinger);
        useModuleArgs("timeout={slow}");
    }

    std::unique_ptr<ProgramRun> runCycle(const std::vector<std::string> &prefix, int rounds,
                                         int warmup, const std::string &users)
    {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {VFP_PAM_LOAD_CYCLE, machine().etcDir() + "/pam.d", "vfp-test",
                                 std::to_string(rounds), std::to_string(warmup), users});
        std::vector<std::string> env = programEnvironment();
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress().toStdString());
        auto run = std::make_unique<ProgramRun>(machine().etcDir(), "cycle");
        EXPECT_TRUE(run->start(argv, env));
        EXPECT_TRUE(run->waitExit(timeouts::scaled(300000))) << "the cycle did not end";
        return run;
    }
};

void expectNothingGrew(const std::string &out)
{
    const Sample warm = sampleOf(out, "warm");
    const Sample end = sampleOf(out, "end");
    ASSERT_GE(warm.fds, 0) << out;
    ASSERT_GE(end.fds, 0) << out;
    EXPECT_EQ(end.fds, warm.fds) << out;
    EXPECT_EQ(warm.threads, 1) << out;
    EXPECT_EQ(end.threads, 1) << out;
}

TEST_F(LoadCycle, FiveHundredRoundsLeaveNothingBehind)
{
    auto run = runCycle({}, 500, 100, "nobody");
    const std::string out = run->out();
    ASSERT_EQ(run->exitCode(), 0) << run->all();
    EXPECT_EQ(resultCount(out, 9 /* PAM_AUTHINFO_UNAVAIL */), 500) << out;
    expectNothingGrew(out);
    // The heap settles within a few KiB (glibc's and libsystemd's own
    // bookkeeping; flat from round 600 on). One block kept per round, even of
    // the smallest size (32 bytes), would add 12.8 KiB over the last 400.
    EXPECT_LT(sampleOf(out, "end").heap - sampleOf(out, "warm").heap, 8192) << out;
    std::fprintf(stderr, "%s", out.c_str());
}

TEST_F(LoadCycle, ValgrindFindsNoErrorAndNoLeak)
{
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "valgrind is not installed (scripts/install-deps.sh installs it)";
    }
    const std::string log = machine().path("valgrind.log");
    // Every tenth round passes with a finger.
    std::string users;
    for (int i = 1; i <= 10; ++i) {
        users += i < 10 ? "nobody," : "root";
    }
    auto run = runCycle({"valgrind", "--error-exitcode=99", "--leak-check=full",
                         "--errors-for-leak-kinds=definite,indirect", "--log-file=" + log},
                        40, 10, users);
    EXPECT_EQ(run->exitCode(), 0) << run->all() << "\n" << ProgramRun::readFile(log);
    EXPECT_EQ(resultCount(run->out(), 0 /* PAM_SUCCESS */), 4) << run->out();
    expectNothingGrew(run->out());
}

} // namespace
} // namespace pamtest
