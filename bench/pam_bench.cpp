// Benchmark of the PAM module: how long authentication through it takes on
// each path that skips and on a pass. The module runs in this process, loaded
// by libpam (pam_start_confdir on a private PAM service holding only the
// module), against the real service on a private bus and the simulated
// dongle, as the end-to-end tests run them. Writes a markdown section to
// standard output or --out; nothing here asserts on a time.
//
//   pam_bench [--quick] [--runs N] [--out FILE] [--label TEXT] [gtest flags]
//
// Needs root, as the end-to-end tests do. VFP_PAM_MODULE selects another
// build of the module (of this program's architecture).

#include "bench_stats.h"
#include "service_fixture.h"
#include "service_names.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTemporaryDir>

#include <security/pam_appl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr const char *kService = "vfp-bench";
constexpr const char *kTurnName = vfp::kTurnName;
constexpr const char *kFinger = "BenchThumb";
// Host users: the module looks them up in this process. root has a finger
// listed, nobody has none.
constexpr const char *kEnrolledUser = "root";
constexpr const char *kUserWithoutFinger = "nobody";

struct Options {
    int runs = 50;
    int passRuns = 10;
    std::string out;
    std::string label = "x86-64";
};
Options g_options;

struct PathResult {
    std::string path;
    std::string result;
    std::vector<double> authenticateMs; // pam_authenticate alone
    std::vector<double> roundMs;        // pam_start, pam_authenticate, pam_end
    std::string note;
};
std::vector<PathResult> g_results;

int silentConversation(int count, const pam_message **messages, pam_response **responses, void *)
{
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF ||
            messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
            return PAM_CONV_ERR;
        }
    }
    *responses = nullptr;
    return PAM_SUCCESS;
}

const char *resultName(int result)
{
    switch (result) {
    case PAM_SUCCESS:
        return "PAM_SUCCESS";
    case PAM_AUTH_ERR:
        return "PAM_AUTH_ERR";
    case PAM_AUTHINFO_UNAVAIL:
        return "PAM_AUTHINFO_UNAVAIL";
    default:
        return "other";
    }
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string modulePath()
{
    const char *fromEnv = std::getenv("VFP_PAM_MODULE");
    return fromEnv && *fromEnv ? fromEnv : VFP_BENCH_PAM_MODULE;
}

class PamBench : public e2e::ServiceFixture
{
protected:
    void SetUp() override
    {
        e2e::ServiceFixture::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        ASSERT_TRUE(m_confdir.isValid());
        std::ofstream(m_confdir.filePath(kService).toStdString())
            << "auth required " << modulePath() << " timeout=20 max-tries=1\n";
        dongle().addTemplate(0, kFinger);
        plantFile(QString::fromLatin1(kEnrolledUser), kFinger);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().toUtf8().constData(), 1);
        ::unsetenv("SSH_CONNECTION");
        ::unsetenv("SSH_CLIENT");
        ::unsetenv("SSH_TTY");
    }

    // One authentication through the module; returns the PAM result.
    int authenticate(PathResult &into, const char *user, const char *rhost = nullptr)
    {
        const pam_conv conv{silentConversation, nullptr};
        const Clock::time_point start = Clock::now();
        pam_handle_t *pamh = nullptr;
        int result = pam_start_confdir(kService, user, &conv,
                                       m_confdir.path().toLocal8Bit().constData(), &pamh);
        if (result == PAM_SUCCESS && rhost) {
            pam_set_item(pamh, PAM_RHOST, rhost);
        }
        if (result == PAM_SUCCESS) {
            const Clock::time_point before = Clock::now();
            result = pam_authenticate(pamh, 0);
            into.authenticateMs.push_back(ms(Clock::now() - before));
            pam_end(pamh, result);
        }
        into.roundMs.push_back(ms(Clock::now() - start));
        into.result = resultName(result);
        return result;
    }

    // Runs the path `runs` times; each run's result must be `expected`.
    void measure(const std::string &path, int runs, int expected, const char *user,
                 const char *rhost = nullptr, const std::string &note = {})
    {
        PathResult r;
        r.path = path;
        r.note = note;
        // One round first, not counted: the first load of the module and of
        // libsystemd pays for reading them from disk.
        PathResult warmup;
        ASSERT_EQ(authenticate(warmup, user, rhost), expected) << path << ", warm-up";
        for (int i = 0; i < runs; ++i) {
            ASSERT_EQ(authenticate(r, user, rhost), expected) << path << ", run " << i + 1;
        }
        g_results.push_back(r);
    }

    // A verification that ends by itself, as a pass does.
    void finishOneVerification()
    {
        call(QStringLiteral("Claim"), {QString::fromLatin1(kEnrolledUser), true});
        call(QStringLiteral("Verify"), {QString()});
        dongle().putFinger(kFinger);
        ASSERT_TRUE(waitForSignals(1));
        dongle().liftFinger();
        clearSignals();
    }

    QTemporaryDir m_confdir;
};

TEST_F(PamBench, SkipRemoteSession)
{
    // An address, not a name: libpam's audit record of the failed attempt
    // would look a name up in the DNS, which is no part of the module's time.
    measure("skip: remote session (PAM_RHOST)", g_options.runs, PAM_AUTHINFO_UNAVAIL, kEnrolledUser,
            "192.0.2.7");
}

TEST_F(PamBench, SkipNoBus)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    measure("skip: no system bus", g_options.runs, PAM_AUTHINFO_UNAVAIL, kEnrolledUser);
}

TEST_F(PamBench, SkipServiceAbsent)
{
    killService();
    measure("skip: service not running, not activatable", g_options.runs, PAM_AUTHINFO_UNAVAIL,
            kEnrolledUser);
}

TEST_F(PamBench, SkipTurnTaken)
{
    QDBusConnection other = QDBusConnection::connectToBus(busAddress(), QStringLiteral("turn"));
    ASSERT_TRUE(other.registerService(QString::fromLatin1(kTurnName)));
    measure("skip: another authentication has the turn", g_options.runs, PAM_AUTHINFO_UNAVAIL,
            kEnrolledUser);
    other.unregisterService(QString::fromLatin1(kTurnName));
    QDBusConnection::disconnectFromBus(QStringLiteral("turn"));
}

TEST_F(PamBench, SkipNoFingerListed)
{
    measure("skip: no finger listed", g_options.runs, PAM_AUTHINFO_UNAVAIL, kUserWithoutFinger,
            nullptr, "no verification ran since the service started");
}

TEST_F(PamBench, SkipNoFingerListedAfterAVerification)
{
    finishOneVerification();
    measure("skip: no finger listed, after a finished verification", g_options.runs,
            PAM_AUTHINFO_UNAVAIL, kUserWithoutFinger, nullptr,
            "the ended run needs no stop handshake before the listing");
}

TEST_F(PamBench, PassFirstAfterStart)
{
    PathResult r;
    r.path = "pass: enrolled finger, first after the service started";
    r.note = "restarted before each run";
    for (int i = 0; i < g_options.passRuns; ++i) {
        if (i > 0) {
            killService();
            startService();
        }
        dongle().putFinger(kFinger);
        ASSERT_EQ(authenticate(r, kEnrolledUser), PAM_SUCCESS) << "run " << i + 1;
        dongle().liftFinger();
    }
    g_results.push_back(r);
}

TEST_F(PamBench, PassInARow)
{
    finishOneVerification();
    dongle().putFinger(kFinger);
    measure("pass: enrolled finger, one after another", g_options.passRuns, PAM_SUCCESS,
            kEnrolledUser, nullptr, "the previous run ended by itself");
}

std::string cell(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.2f" : "%.0f", v);
    return buf;
}

void writeReport()
{
    std::ostringstream o;
    o << "### PAM module (" << g_options.label << ")\n\n"
      << "`bench/pam_bench`: authentication through `pam_vfingerprint.so` loaded by libpam in "
         "the benchmark's own process, against the real service on a private bus and the "
         "simulated dongle. *authenticate* is `pam_authenticate` alone; *round* adds "
         "`pam_start` (which loads the module) and `pam_end` (which unloads it). Times in ms. "
         "Target: every skip within 5 ms. A pass cannot be faster than the service's "
         "verification: two 200 ms teardowns (the presence check, `fp_init`) and five "
         "100 ms exchanges (reset, sensor information, table, touch poll, match), 900 ms.\n\n"
      << "| Path | Result | authenticate median | p75 | p99 | max | round median | runs | Note "
         "|\n"
      << "|---|---|---|---|---|---|---|---|---|\n";
    for (const PathResult &r : g_results) {
        const bench::Summary a = bench::summarize(r.authenticateMs);
        const bench::Summary w = bench::summarize(r.roundMs);
        o << "| " << r.path << " | " << r.result << " | " << cell(a.median) << " | " << cell(a.p75)
          << " | " << cell(a.p99) << " | " << cell(a.max) << " | " << cell(w.median) << " | " << a.n
          << " | " << r.note << " |\n";
    }
    o << "\n";
    if (g_options.out.empty()) {
        std::fputs(o.str().c_str(), stdout);
    } else {
        std::ofstream(g_options.out) << o.str();
    }
}

bool parseOptions(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--quick") {
            g_options.runs = 10;
            g_options.passRuns = 3;
        } else if (a == "--runs") {
            g_options.runs = std::max(1, std::atoi(value().c_str()));
            g_options.passRuns = std::max(1, g_options.runs / 5);
        } else if (a == "--out") {
            g_options.out = value();
        } else if (a == "--label") {
            g_options.label = value();
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--runs N] [--out FILE] [--label TEXT]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!parseOptions(argc, argv)) {
        return 2;
    }
    QCoreApplication app(argc, argv);
    const int ret = RUN_ALL_TESTS();
    writeReport();
    return ret;
}
