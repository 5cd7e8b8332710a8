// The PAM module end to end: pamtester loads the module from the build tree
// in the private namespace, the module talks to the real service over the
// test's bus, the simulated dongle plays the finger. One row per situation;
// each checks what the program ended with, what the user was told, how far
// the module went on the bus, and that no verification was left running.

#include "instructions.h"
#include "pam_fixture.h"

#include <unistd.h>

#include <csignal>
#include <ostream>

namespace pamtest
{
namespace
{

using namespace sim::ins;

// Which finger the dongle holds before pamtester starts; Stranger puts a finger with no named
// print, which the rows expect to be rejected.
enum class Finger { None, Alice, Bob, Stranger };
// What changes before the run: BusOnlyInEnvironment leaves nothing at the standard socket path, so
// the module reaches the bus only through DBUS_SYSTEM_BUS_ADDRESS.
enum class Before { Nothing, Unplug, StopService, BusOnlyInEnvironment };
// What happens while the module waits; act starts any of these only after the first touch poll.
enum class During { Nothing, RestartService, ForgeStatus, OtherUserPasses, Interrupt };
// The outcome checkEnd looks for in pamtester's output, or SIGINT as its end signal.
enum class End { Passed, Failed, Unavailable, EndedBySigint };
// How far the module went: no bus connection at all; connected, but the
// service is not there; asked the service, but neither claimed nor verified;
// verified `verifies` times.
enum class Reach { NoConnection, NoService, NoClaim, Verified };

// One table case; the defaults describe alice authenticating with an empty sensor, ending
// Unavailable after one Verify claimed under her name. Each setter returns *this through the comma
// operator, so a row is built as one chain.
struct Row {
    std::string name;
    std::string user = kAlice.name;
    std::string args;
    std::vector<std::string> options;
    std::vector<std::string> env;
    // A null pointer runs pamtester as root; a user here is applied through setpriv.
    const TestUser *runAs = nullptr;
    LoginSession session = LoginSession::None;
    std::string operation = "authenticate";
    Finger finger = Finger::None;
    Before before = Before::Nothing;
    During during = During::Nothing;
    End end = End::Unavailable;
    Reach reach = Reach::Verified;
    // The exact number of Verify calls checked when reach is Verified; it is ignored for the other
    // reaches.
    int verifies = 1;
    std::string claimedId = kAlice.name;
    // The number of times the not-recognised message must appear in stderr, counted exactly.
    int notRecognised = 0;
    bool prompt = false;
    bool timedOut = false;
    // When set, exactly one StopVerify is expected and a fresh verification is run afterwards;
    // when clear, StopVerify must never be called.
    bool stopVerify = false;
    std::vector<std::string> logged; // syslog texts

    Row(const char *n) : name(n) {}
    // Sets both the user and the expected claim id, so a row for another user expects the claim
    // under that user's name.
    Row &as(const TestUser &u) { return user = u.name, claimedId = u.name, *this; }
    Row &with(const char *a) { return args = a, *this; }
    Row &option(const char *flag, const char *value)
    {
        // The flag and its value become two separate argv words; they are copied, so the pointers
        // need not outlive the call.
        return options.insert(options.end(), {flag, value}), *this;
    }
    Row &environment(const char *e) { return env.push_back(e), *this; }
    Row &by(const TestUser &u) { return runAs = &u, *this; }
    Row &in(LoginSession s) { return session = s, *this; }
    Row &op(const char *o) { return operation = o, *this; }
    Row &put(Finger f) { return finger = f, *this; }
    Row &first(Before b) { return before = b, *this; }
    Row &meanwhile(During d) { return during = d, *this; }
    Row &ends(End e) { return end = e, *this; }
    // n defaults to 0, so reaches(NoClaim) or reaches(NoConnection) also clears the Verify count;
    // Verified rows must pass a count.
    Row &reaches(Reach r, int n = 0) { return reach = r, verifies = n, *this; }
    Row &claims(const char *id) { return claimedId = id, *this; }
    Row &rejects(int n) { return notRecognised = n, *this; }
    Row &prompts() { return prompt = true, *this; }
    Row &timesOut() { return timedOut = true, *this; }
    Row &stops() { return stopVerify = true, *this; }
    Row &logs(const char *text) { return logged.push_back(text), *this; }
};

// GoogleTest uses this overload to print a row by its name instead of dumping its bytes.
void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

std::string thisMachinesName()
{
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, so the result stays terminated even if the
    // name is truncated; on failure it is empty.
    return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

std::vector<Row> rows()
{
    // Built once per call; option copies the text into the row, so machine only needs to live
    // until rows() returns.
    const std::string machine = "rhost=" + thisMachinesName();
    // Notes on the table: "bad_arguments" expects each bad value to fall back to 3 tries, so a
    // stranger is rejected 3 times over 3 Verify calls. "{slow}" is replaced by withSlowTimeout.
    // Rows with no finger and a short timeout expect the timeout message and a StopVerify. Rows
    // that are skipped never reach Verify, so their end stays Unavailable.
    return {
        Row("enrolled_finger_passes")
            .put(Finger::Alice)
            .ends(End::Passed)
            .reaches(Reach::Verified, 1)
            .prompts(),
        Row("stranger_fails_after_max_tries")
            .with("max-tries=2")
            .put(Finger::Stranger)
            .ends(End::Failed)
            .reaches(Reach::Verified, 2)
            .rejects(2)
            .prompts(),
        Row("another_users_finger_fails")
            .with("max-tries=1")
            .put(Finger::Bob)
            .ends(End::Failed)
            .reaches(Reach::Verified, 1)
            .rejects(1)
            .prompts(),
        Row("id_uid_uses_the_numeric_uid")
            .with("id=uid")
            .put(Finger::Alice)
            .ends(End::Passed)
            .reaches(Reach::Verified, 1)
            .claims("4101")
            .prompts(),
        Row("silent_flag_still_prompts")
            .op("authenticate(PAM_SILENT)")
            .put(Finger::Alice)
            .ends(End::Passed)
            .reaches(Reach::Verified, 1)
            .prompts(),
        Row("quiet_argument_does_not_prompt")
            .with("quiet")
            .put(Finger::Alice)
            .ends(End::Passed)
            .reaches(Reach::Verified, 1),
        Row("bad_arguments_fall_back_to_defaults")
            .with("timeout=abc max-tries=0 id=card bogus")
            .put(Finger::Stranger)
            .ends(End::Failed)
            .reaches(Reach::Verified, 3)
            .rejects(3)
            .prompts()
            .logs("unknown argument ignored: bogus")
            .logs("bad value, default 30 s used: timeout=abc")
            .logs("bad value, default 3 used: max-tries=0")
            .logs("bad value, default id=name used: id=card"),
        Row("no_listed_name_is_skipped")
            .as(kCarol)
            .with("debug")
            .put(Finger::Alice)
            .reaches(Reach::NoClaim)
            .logs("skipped: no finger listed for vfpcarol"),
        Row("unknown_user_is_skipped")
            .with("debug")
            .as(TestUser{"vfpnobody", 0})
            .reaches(Reach::NoConnection)
            .logs("skipped: unknown user"),
        Row("remote_host_is_skipped")
            .with("debug")
            .option("-I", "rhost=192.0.2.7") // no name lookup in libpam's audit record
            .put(Finger::Alice)
            .reaches(Reach::NoConnection)
            .logs("skipped: remote session"),
        Row("local_host_is_not_remote")
            .option("-I", "rhost=localhost")
            .put(Finger::Alice)
            .ends(End::Passed)
            .reaches(Reach::Verified, 1)
            .prompts(),
        Row("empty_host_is_not_remote")
            .option("-I", "rhost=")
            .put(Finger::Alice)
            .ends(End::Passed)
            .reaches(Reach::Verified, 1)
            .prompts(),
        // Names and addresses that only look local: DNS records someone else
        // controls, or a client that came through the loopback.
        Row("loopback_address_is_remote")
            .with("debug")
            .option("-I", "rhost=127.0.0.1")
            .put(Finger::Alice)
            .reaches(Reach::NoConnection)
            .logs("skipped: remote session (remote host)"),
        Row("ipv6_loopback_address_is_remote")
            .option("-I", "rhost=::1")
            .put(Finger::Alice)
            .reaches(Reach::NoConnection),
        Row("name_starting_like_a_loopback_address_is_remote")
            .option("-I", "rhost=127.0.0.1.attacker.example")
            .put(Finger::Alice)
            .reaches(Reach::NoConnection),
        Row("name_starting_with_127_is_remote")
            .option("-I", "rhost=127.x.example")
            .put(Finger::Alice)
            .reaches(Reach::NoConnection),
        Row("this_machines_own_name_is_remote")
            .option("-I", machine.c_str())
            .put(Finger::Alice)
            .reaches(Reach::NoConnection),
        Row("localhost_in_capitals_is_remote")
            .option("-I", "rhost=LOCALHOST")
            .put(Finger::Alice)
            .reaches(Reach::NoConnection),
        // The environment says nothing (a remote user cleared it before su,
        // or an xrdp or VNC session never set it); logind knows.
        Row("remote_login_session_is_skipped")
            .with("debug")
            .in(LoginSession::Remote)
            .put(Finger::Alice)
            .reaches(Reach::NoConnection)
            .logs("skipped: remote session (logind)"),
        Row("local_login_session_is_not_remote")
            .in(LoginSession::Local)
            .put(Finger::Alice)
            .ends(End::Passed)
            .reaches(Reach::Verified, 1)
            .prompts(),
        Row("ssh_in_process_environment_is_skipped")
            .environment("SSH_CONNECTION=192.0.2.1 50000 192.0.2.2 22")
            .put(Finger::Alice)
            .reaches(Reach::NoConnection),
        Row("ssh_client_in_process_environment_is_skipped")
            .environment("SSH_CLIENT=192.0.2.1 50000 22")
            .put(Finger::Alice)
            .reaches(Reach::NoConnection),
        Row("ssh_in_pam_environment_is_skipped")
            .option("-E", "SSH_TTY=/dev/pts/7")
            .put(Finger::Alice)
            .reaches(Reach::NoConnection),
        Row("unprivileged_caller_for_another_user_is_skipped")
            .by(kLocker)
            .put(Finger::Alice)
            .reaches(Reach::NoConnection),
        Row("service_stopped_is_skipped")
            .with("debug")
            .put(Finger::Alice)
            .first(Before::StopService)
            .reaches(Reach::NoService)
            .logs("skipped: ListFingers failed: org.freedesktop.DBus.Error.ServiceUnknown"),
        Row("no_bus_is_skipped")
            .with("debug")
            .put(Finger::Alice)
            .first(Before::BusOnlyInEnvironment)
            .environment("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus")
            .reaches(Reach::NoConnection)
            .logs("skipped: no system bus"),
        Row("bus_address_from_environment_is_honoured")
            .put(Finger::Alice)
            .first(Before::BusOnlyInEnvironment)
            .ends(End::Passed)
            .reaches(Reach::Verified, 1)
            .prompts(),
        Row("no_dongle_is_unavailable")
            .with("timeout=20")
            .first(Before::Unplug)
            .reaches(Reach::Verified, 1),
        Row("timeout_stops_the_verification")
            .with("timeout=2")
            .reaches(Reach::Verified, 1)
            .prompts()
            .timesOut()
            .stops(),
        Row("forged_status_is_not_accepted")
            .with("timeout=3")
            .meanwhile(During::ForgeStatus)
            .reaches(Reach::Verified, 1)
            .prompts()
            .timesOut()
            .stops(),
        Row("another_users_match_is_not_accepted")
            .with("timeout={slow}")
            .meanwhile(During::OtherUserPasses)
            .reaches(Reach::Verified, 1)
            .prompts()
            .timesOut()
            .stops(),
        Row("service_restart_ends_the_wait")
            .with("timeout=30")
            .meanwhile(During::RestartService)
            .reaches(Reach::Verified, 1)
            .prompts(),
        // The prompt went to a buffer that the signal threw away.
        Row("ctrl_c_stops_the_verification")
            .with("timeout=30")
            .meanwhile(During::Interrupt)
            .ends(End::EndedBySigint)
            .reaches(Reach::Verified, 1)
            .stops(),
    };
}

// Each row runs once through Authenticates. m_run holds that row's pamtester run, shared by act
// and every check.
class ModuleTable : public PamFixture, public ::testing::WithParamInterface<Row>
{
protected:
    // Called before pamtester starts, so the finger is already on the sensor when polling begins.
    void applyFinger(Finger finger)
    {
        switch (finger) {
        case Finger::None:
            break;
        case Finger::Alice:
            dongle().putFinger(kAliceFinger);
            break;
        case Finger::Bob:
            dongle().putFinger(kBobFinger);
            break;
        case Finger::Stranger:
            dongle().putFinger();
            break;
        }
    }

    void act(During during, const Row &row)
    {
        // This returns early so rows that never verify are not held up waiting for a poll that
        // will not come.
        if (during == During::Nothing) {
            return;
        }
        // The run polls for a touch only after Verify has replied.
        ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal)) << "no verification";
        switch (during) {
        case During::Nothing:
            break;
        // Killing and restarting the service ends the module's wait; the row keeps the default
        // Unavailable end and expects no StopVerify.
        case During::RestartService:
            killService();
            startService();
            break;
        case During::ForgeStatus:
            // VerifyStatus with code 0 for the row's user is sent to each new connection, then
            // broadcast. The row still expects a timeout, so none of these signals may end the
            // module's wait.
            for (const QString &connection : newConnections()) {
                forgeVerifyStatus(connection, QString::fromStdString(row.user), 0);
            }
            forgeVerifyStatus(QString(), QString::fromStdString(row.user), 0);
            break;
        case During::OtherUserPasses:
            // The newest request wins: this stops the module's run, and bob's
            // match is reported under bob's id.
            call(QStringLiteral("Claim"), {QString::fromLatin1(kBob.name), true});
            call(QStringLiteral("Verify"), {QString()});
            dongle().putFinger(kBobFinger);
            // Waits for bob's VerifyStatus, so the check runs after the service has reported bob's
            // match.
            ASSERT_TRUE(waitForSignals(1));
            break;
        case During::Interrupt:
            // The row expects pamtester to end by this signal, and the module's run to be stopped
            // with StopVerify.
            m_run->signal(SIGINT);
            break;
        }
    }

    void checkEnd(const Row &row)
    {
        // Both streams are searched together, because which stream pamtester writes its result
        // line to is not checked.
        const std::string all = m_run->out() + m_run->err();
        switch (row.end) {
        case End::Passed:
            // Only a pass checks the exit code; Failed and Unavailable are recognised by their
            // text alone.
            EXPECT_EQ(m_run->exitCode(), 0) << all;
            EXPECT_NE(all.find(kPassed), std::string::npos) << all;
            break;
        case End::Failed:
            EXPECT_NE(all.find(kFailed), std::string::npos) << all;
            break;
        case End::Unavailable:
            EXPECT_NE(all.find(kUnavailable), std::string::npos) << all;
            break;
        case End::EndedBySigint:
            EXPECT_EQ(m_run->endSignal(), SIGINT) << all;
            break;
        }
    }

    void checkMessages(const Row &row)
    {
        const std::string out = m_run->out();
        const std::string err = m_run->err();
        // Presence must equal the flag, so a prompt in a quiet row fails just as a missing prompt
        // does.
        EXPECT_EQ(out.find(kPlaceFinger) != std::string::npos, row.prompt) << out;
        EXPECT_EQ(err.find(kTimedOut) != std::string::npos, row.timedOut) << err;
        size_t rejected = 0;
        // Each search restarts one character past the last match. Example: two rejections give two
        // hits, so rejected is 2.
        for (size_t at = err.find(kNotRecognised); at != std::string::npos;
             at = err.find(kNotRecognised, at + 1)) {
            ++rejected;
        }
        EXPECT_EQ(rejected, static_cast<size_t>(row.notRecognised)) << err;
        const std::vector<std::string> log = machine().logLines();
        // Each expected text must be a substring of some syslog line; order and extra lines are
        // not checked.
        for (const std::string &text : row.logged) {
            EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                    [&](const std::string &l) { return l.find(text) != l.npos; }))
                << "not in syslog: " << text;
        }
    }

    void checkReach(const Row &row)
    {
        // Consumes the connections that arrived since the last call; calls come from the monitor,
        // without the test bed's own calls.
        const std::vector<QString> connections = newConnections();
        const std::vector<SeenCall> lists = serviceCalls("ListFingers");
        const std::vector<SeenCall> claims = serviceCalls("Claim");
        const std::vector<SeenCall> verifies = serviceCalls("Verify");
        switch (row.reach) {
        // Nothing at all: no new connection, no service call, and no dongle command since the list
        // was cleared before the run.
        case Reach::NoConnection:
            EXPECT_TRUE(connections.empty()) << "the module connected to the bus";
            EXPECT_TRUE(lists.empty() && claims.empty() && verifies.empty());
            EXPECT_TRUE(dongle().commands().empty());
            break;
        case Reach::NoService:
            // The module connected but never claimed or verified; ListFingers is not checked here.
            EXPECT_FALSE(connections.empty()) << "the module did not try the bus";
            EXPECT_TRUE(claims.empty() && verifies.empty());
            EXPECT_TRUE(dongle().commands().empty());
            break;
        case Reach::NoClaim:
            // Exactly one ListFingers, after which the module stopped without touching the service
            // or the dongle.
            EXPECT_EQ(lists.size(), 1u);
            EXPECT_TRUE(claims.empty() && verifies.empty()) << "a skip claims nothing";
            EXPECT_TRUE(dongle().commands().empty()) << "a skip sends no dongle command";
            break;
        case Reach::Verified:
            // ASSERT rather than EXPECT, because claims[0] is read next.
            ASSERT_EQ(claims.size(), 1u);
            EXPECT_EQ(claims[0].firstString, row.claimedId);
            EXPECT_EQ(verifies.size(), static_cast<size_t>(row.verifies));
            break;
        }
    }

    // Nothing polls the dongle once the program has its answer, and the
    // service starts a new verification without anything to stop first.
    void checkNothingLeftRunning(const Row &row)
    {
        EXPECT_EQ(serviceCalls("StopVerify").size(), row.stopVerify ? 1u : 0u);
        // The polling check only makes sense when a verification was started and the service still
        // runs to be observed.
        if (row.reach != Reach::Verified || !serviceRunning()) {
            return;
        }
        const size_t polls = touchPolls();
        // If the count changes across settle, the module left a verification polling after
        // pamtester ended.
        settle();
        EXPECT_EQ(touchPolls(), polls) << "the dongle is still polled";
        if (!row.stopVerify) {
            return;
        }

        // The finger is lifted first and put back after the new Verify, so the match belongs to
        // the new run. Signals are cleared so seen[0] is its status.
        dongle().liftFinger();
        clearSignals();
        // The counts are taken before the new run, so only log lines it causes are compared.
        const int stops = serviceLogCount("TestDbusService::StopVerify().");
        const int joins = serviceLogCount("worker keeps running");
        call(QStringLiteral("Claim"), {QString::fromLatin1(kAlice.name), true});
        call(QStringLiteral("Verify"), {QString()});
        dongle().putFinger(kAliceFinger);
        ASSERT_TRUE(waitForSignals(1));
        const auto seen = busSignals();
        EXPECT_EQ(seen[0].id, QString::fromLatin1(kAlice.name));
        EXPECT_EQ(seen[0].code, 0);
        // Unchanged counts show the new Verify started without first stopping or joining an
        // earlier run.
        EXPECT_EQ(serviceLogCount("TestDbusService::StopVerify()."), stops);
        EXPECT_EQ(serviceLogCount("worker keeps running"), joins) << "an old run was joined";
    }

    std::unique_ptr<ProgramRun> m_run;
};

TEST_P(ModuleTable, Authenticates)
{
    const Row &row = GetParam();
    // The PAM service file is written before the run, because pamtester reads it at start.
    useModuleArgs(row.args);
    applyFinger(row.finger);
    PamtesterRun run;
    run.user = row.user;
    run.options = row.options;
    run.env = row.env;
    run.runAs = row.runAs;
    run.session = row.session;
    run.operation = row.operation;
    switch (row.before) {
    case Before::Nothing:
        break;
    case Before::Unplug:
        dongle().unplug();
        break;
    case Before::StopService:
        killService();
        break;
    case Before::BusOnlyInEnvironment:
        run.busSocket = false;
        // A row that sets its own bus address, such as the one pointing to a missing socket, keeps
        // it; otherwise the real bus address is added.
        if (row.env.empty()) {
            run.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress().toStdString());
        }
        break;
    }
    // Commands sent while setting up the fixture and the row are dropped, so checkReach sees only
    // what the module caused.
    dongle().clearCommands();

    m_run = startPamtester(run);
    // act runs while pamtester is still waiting, before waitExit.
    act(row.during, row);
    // Twice the call timeout allows for the module's own wait plus the time it takes to start.
    ASSERT_TRUE(m_run->waitExit(timeouts::kCall * 2)) << "pamtester did not end";

    checkEnd(row);
    checkMessages(row);
    checkReach(row);
    // Last, because its follow-up verification changes the bus, signal and log state the other
    // checks read.
    checkNothingLeftRunning(row);
}

INSTANTIATE_TEST_SUITE_P(Pam, ModuleTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

} // namespace
} // namespace pamtest
