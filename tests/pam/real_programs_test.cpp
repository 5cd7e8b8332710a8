// Real sudo and su (setuid root, so they ignore DBUS_SYSTEM_BUS_ADDRESS and
// reach the test's bus at /run/dbus/system_bus_socket) in the private
// namespace, with the module in front of pam_unix as the pam-auth-update
// profile puts it: the enrolled finger passes, anything else falls through to
// the password.

#include "instructions.h"
#include "pam_fixture.h"

#include <csignal>
#include <fstream>
#include <ostream>
#include <sstream>

namespace pamtest
{
namespace
{

using namespace sim::ins;

// The profile's stack: a finger ends the stack with success; anything else
// from the module is ignored and the password decides.
std::string authStack(const std::string &module, const std::string &args)
{
    return "auth [success=2 default=ignore] " + module + " " + args + "\n" +
           "auth [success=1 default=ignore] pam_unix.so\n"
           "auth requisite pam_deny.so\n"
           "auth required pam_permit.so\n"
           "account required pam_unix.so\n"
           "session required pam_permit.so\n";
}

enum class Program { Sudo, Su };
enum class Finger { None, Alice, Stranger };

struct ProgramCase {
    const char *name;
    Program program;
    Finger finger;
    const char *input;  // standard input: the password, if typed
    bool interrupt;     // Ctrl-C while the module waits
    int exitCode;       // -1: ended by SIGINT
    const char *output; // the command's output: who it ran as
    bool askedPassword;
    bool notRecognised;
    // DBUS_SYSTEM_BUS_ADDRESS names no bus: a setuid program must ignore it
    // and reach the bus at /run/dbus/system_bus_socket.
    bool bogusBusAddress = false;
};

void PrintTo(const ProgramCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kPasswordLine = std::string(kPassword) + "\n";

const ProgramCase kCases[] = {
    {"sudo_accepts_the_enrolled_finger", Program::Sudo, Finger::Alice, "", false, 0, "root", false,
     false},
    {"sudo_ignores_the_bus_address_in_its_environment", Program::Sudo, Finger::Alice, "", false, 0,
     "root", false, false, true},
    {"sudo_falls_back_to_the_password", Program::Sudo, Finger::Stranger, kPasswordLine.c_str(),
     false, 0, "root", true, true},
    {"sudo_refuses_a_wrong_password", Program::Sudo, Finger::Stranger, "wrong\n", false, 1, "",
     true, true},
    {"sudo_ctrl_c_goes_on_to_the_password", Program::Sudo, Finger::None, kPasswordLine.c_str(),
     true, 0, "root", true, false},
    {"su_accepts_the_enrolled_finger", Program::Su, Finger::Alice, "", false, 0, "vfpalice", false,
     false},
    {"su_falls_back_to_the_password", Program::Su, Finger::Stranger, kPasswordLine.c_str(), false,
     0, "vfpalice", true, true},
    {"su_refuses_a_wrong_password", Program::Su, Finger::Stranger, "wrong\n", false, 1, "", true,
     true},
    // su leaves SIGINT to its default: the module stops the verification,
    // then the signal ends su as it would have without the module.
    {"su_ctrl_c_stops_the_verification", Program::Su, Finger::None, kPasswordLine.c_str(), true, -1,
     "", false, false},
};

class RealPrograms : public PamFixture, public ::testing::WithParamInterface<ProgramCase>
{
protected:
    void SetUp() override
    {
        if (emulated()) {
            GTEST_SKIP() << "sudo and su are the host's programs; they load the host's module";
        }
        PamFixture::SetUp();
    }
};

TEST_P(RealPrograms, FingerOrPassword)
{
    const ProgramCase &c = GetParam();
    const std::string stack =
        authStack(modulePath(), withSlowTimeout("max-tries=1 timeout={slow}"));
    ASSERT_TRUE(machine().writePamService(c.program == Program::Sudo ? "sudo" : "su", stack));

    if (c.finger == Finger::Alice) {
        dongle().putFinger(kAliceFinger);
    } else if (c.finger == Finger::Stranger) {
        dongle().putFinger();
    }
    PamtesterRun how;
    how.tag = c.name;
    if (c.bogusBusAddress) {
        how.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus");
    }
    std::vector<std::string> command;
    if (c.program == Program::Sudo) {
        how.runAs = &kAlice;
        command = {"sudo", "-S", "-p", "Password: ", "id", "-un"};
    } else {
        how.runAs = &kBob;
        command = {"su", kAlice.name, "-c", "id -un"};
    }
    auto run = startInMachine(command, how, c.input);
    if (c.interrupt) {
        ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 1, timeouts::kSignal)) << "no verification";
        run->signal(SIGINT);
    }
    ASSERT_TRUE(run->waitExit(timeouts::kCall * 2)) << c.name << " did not end";

    const std::string all = run->all();
    if (c.exitCode < 0) {
        EXPECT_EQ(run->endSignal(), SIGINT) << all;
    } else {
        EXPECT_EQ(run->exitCode(), c.exitCode) << all;
    }
    if (*c.output) {
        EXPECT_NE(("\n" + run->out()).find("\n" + std::string(c.output) + "\n"), std::string::npos)
            << all;
    } else {
        EXPECT_EQ(run->out().find("root\n"), std::string::npos) << all;
        EXPECT_EQ(run->out().find("vfpalice\n"), std::string::npos) << all;
    }
    EXPECT_EQ(all.find("Password: ") != std::string::npos, c.askedPassword) << all;
    EXPECT_EQ(all.find(kNotRecognised) != std::string::npos, c.notRecognised) << all;
    if (c.exitCode >= 0) { // a signal throws away what is still buffered
        EXPECT_NE(all.find(kPlaceFinger), std::string::npos) << all;
    }
    EXPECT_EQ(serviceCalls("Claim").size(), 1u);
    EXPECT_EQ(serviceCalls("StopVerify").size(), c.interrupt ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Pam, RealPrograms, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProgramCase> &info) {
                             return std::string(info.param.name);
                         });

// The module's arguments on the pam-auth-update profile's line under
// `section` ("Auth:" or "Auth-Initial:"); empty when there is none.
std::string profileArguments(const std::string &section)
{
    std::ifstream profile(VFP_PAM_PROFILE);
    const std::string module = "pam_vfingerprint.so";
    bool inSection = false;
    for (std::string line; std::getline(profile, line);) {
        if (!line.empty() && line[0] != '\t') {
            inSection = line == section;
            continue;
        }
        const size_t at = line.find(module);
        if (inSection && at != std::string::npos) {
            std::istringstream words(line.substr(at + module.size()));
            std::string args;
            for (std::string word; words >> word && word[0] != '#';) {
                args += (args.empty() ? "" : " ") + word;
            }
            return args;
        }
    }
    return {};
}

// A script that pipes the password to `sudo -S` with the profile enabled:
// nobody lays a finger, or a stranger's finger is on the sensor. The
// profile's arguments allow one try, so the password is read after one
// timeout or one "not recognised", not after several.
struct ScriptCase {
    const char *name;
    Finger finger;
    const char *notice; // what the module said before the password
};

void PrintTo(const ScriptCase &c, std::ostream *os)
{
    *os << c.name;
}

const ScriptCase kScriptCases[] = {
    {"nobody_at_the_sensor", Finger::None, kTimedOut},
    {"a_strangers_finger", Finger::Stranger, kNotRecognised},
};

TEST(Profile, BothStacksGetTheSameArguments)
{
    EXPECT_FALSE(profileArguments("Auth:").empty()) << VFP_PAM_PROFILE;
    EXPECT_EQ(profileArguments("Auth-Initial:"), profileArguments("Auth:"));
}

class ScriptedSudo : public PamFixture, public ::testing::WithParamInterface<ScriptCase>
{
protected:
    void SetUp() override
    {
        if (emulated()) {
            GTEST_SKIP() << "sudo is the host's program; it loads the host's module";
        }
        PamFixture::SetUp();
    }
};

TEST_P(ScriptedSudo, ReadsThePasswordAfterOneTry)
{
    const ScriptCase &c = GetParam();
    const std::string args = profileArguments("Auth:");
    ASSERT_TRUE(machine().writePamService("sudo", authStack(modulePath(), args)));
    if (c.finger == Finger::Stranger) {
        dongle().putFinger();
    }
    PamtesterRun how;
    how.tag = c.name;
    how.runAs = &kAlice;
    auto run = startInMachine({"sudo", "-S", "-p", "Password: ", "id", "-un"}, how, kPasswordLine);
    ASSERT_TRUE(run->waitExit(timeouts::kCall * 2)) << "sudo did not end";

    const std::string all = run->all();
    EXPECT_EQ(run->exitCode(), 0) << all;
    EXPECT_NE(("\n" + run->out()).find("\nroot\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Password: "), std::string::npos) << all;
    const size_t notice = all.find(c.notice);
    EXPECT_NE(notice, std::string::npos) << all;
    EXPECT_EQ(all.find(c.notice, notice + 1), std::string::npos) << "more than one try: " << all;
    EXPECT_EQ(serviceCalls("Verify").size(), 1u) << "profile arguments: " << args;
}

INSTANTIATE_TEST_SUITE_P(Pam, ScriptedSudo, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<ScriptCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace pamtest
