// Debian's fprintd tools (fprintd-enroll, -list, -verify, -delete),
// unmodified, against the bridge: as root for another user, as a user that
// polkit lets manage its own fingers, and as users polkit refuses.

#include "bridge_fixture.h"

#include <algorithm>

namespace bridgetest
{
namespace
{

using pamtest::kAlice;
using pamtest::kLocker;
using pamtest::kOutsider;

size_t countLines(const std::string &text, const std::string &line)
{
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class FprintdTools : public BridgeFixture
{
};

TEST_F(FprintdTools, RootEnrollsListsVerifiesAndDeletesAnotherUsersFinger)
{
    dongle().tap(8);
    auto enroll = runTool({"fprintd-enroll", "-f", "left-thumb", kAlice.name});
    EXPECT_EQ(enroll->exitCode(), 0) << enroll->all();
    // Eight touches: seven stages passed, the eighth told by the completion.
    EXPECT_EQ(countLines(enroll->out(), "Enroll result: enroll-stage-passed\n"), 7u)
        << enroll->all();
    EXPECT_TRUE(contains(enroll->out(), "Enroll result: enroll-stage-passed\n"
                                        "Enroll result: enroll-completed\n"))
        << enroll->all();
    EXPECT_EQ(fileBytes(kAlice.name), "AliceThumb left-thumb.4101");
    EXPECT_EQ(templateNames(), (std::vector<std::string>{"AliceThumb", "BobThumb", "LockerThumb",
                                                         "OutsiderThumb", "left-thumb.4101"}));

    // The name enrolled with the service directly takes the first free finger.
    auto list = runTool({"fprintd-list", kAlice.name});
    EXPECT_EQ(list->exitCode(), 0) << list->all();
    EXPECT_TRUE(contains(list->out(), "Fingerprints for user vfpalice on VFingerprint USB dongle "
                                      "(2fd0:3003) (press):\n - #0: left-thumb\n"
                                      " - #1: right-index-finger\n"))
        << list->all();

    // A named finger is verified as "any" of the user's fingers.
    dongle().tap(1, "left-thumb.4101");
    auto match = runTool({"fprintd-verify", "-f", "right-index-finger", kAlice.name});
    EXPECT_EQ(match->exitCode(), 0) << match->all();
    EXPECT_TRUE(contains(match->out(), "Verify result: verify-match (done)\n")) << match->all();
    dongle().tap(1, "BobThumb");
    auto other = runTool({"fprintd-verify", kAlice.name});
    EXPECT_EQ(other->exitCode(), 1) << other->all();
    EXPECT_TRUE(contains(other->out(), "Verify result: verify-no-match (done)\n")) << other->all();

    auto remove = runTool({"fprintd-delete", kAlice.name, "-f", "left-thumb"});
    EXPECT_EQ(remove->exitCode(), 0) << remove->all();
    EXPECT_EQ(fileBytes(kAlice.name), "AliceThumb");
    EXPECT_EQ(templateNames(),
              (std::vector<std::string>{"AliceThumb", "BobThumb", "LockerThumb", "OutsiderThumb"}));
    list = runTool({"fprintd-list", kAlice.name});
    EXPECT_TRUE(contains(list->out(), " - #0: right-index-finger\n")) << list->all();
    EXPECT_FALSE(contains(list->out(), "left-thumb")) << list->all();
}

// The locker's finger was enrolled with the service directly and shows as
// the right index finger; enrolling that finger again replaces it.
TEST_F(FprintdTools, AUserReplacesAndVerifiesItsOwnFinger)
{
    dongle().tap(8);
    auto enroll = runTool({"fprintd-enroll"}, &kLocker);
    EXPECT_EQ(enroll->exitCode(), 0) << enroll->all();
    EXPECT_TRUE(contains(enroll->out(), "Enrolling right-index-finger finger.\n")) << enroll->all();
    EXPECT_TRUE(contains(enroll->out(), "Enroll result: enroll-completed\n")) << enroll->all();
    EXPECT_EQ(fileBytes(kLocker.name), "right-index-finger.65534");
    EXPECT_EQ(templateNames(), (std::vector<std::string>{"AliceThumb", "BobThumb", "OutsiderThumb",
                                                         "right-index-finger.65534"}));

    dongle().tap(1, "right-index-finger.65534");
    auto verify = runTool({"fprintd-verify"}, &kLocker);
    EXPECT_EQ(verify->exitCode(), 0) << verify->all();
    EXPECT_TRUE(contains(verify->out(), "Verify result: verify-match (done)\n")) << verify->all();

    auto list = runTool({"fprintd-list", kLocker.name}, &kLocker);
    EXPECT_EQ(list->exitCode(), 0) << list->all();
    EXPECT_TRUE(contains(list->out(), " - #0: right-index-finger\n")) << list->all();
}

// What polkit refuses ends in PermissionDenied, as the tools print it, and
// changes nothing: no file, no template, no call that changes the service.
TEST_F(FprintdTools, PolkitRefusalsShowAsTheToolsShowThemAndChangeNothing)
{
    const struct {
        const pamtest::TestUser *user;
        std::vector<std::string> argv;
        const char *refused; // the action named in the error
    } refusals[] = {
        {&kLocker, {"fprintd-list", kAlice.name}, "setusername"},
        {&kLocker, {"fprintd-delete", kAlice.name}, "setusername"},
        {&kLocker, {"fprintd-enroll", kAlice.name}, "setusername"},
        {&kLocker, {"fprintd-verify", kAlice.name}, "setusername"},
        {&kOutsider, {"fprintd-list", kOutsider.name}, "verify"},
        {&kOutsider, {"fprintd-verify"}, "enroll"},
        {&kOutsider, {"fprintd-enroll"}, "enroll"},
        {&kOutsider, {"fprintd-delete", kOutsider.name}, "enroll"},
    };
    const QByteArray aliceBefore = fileBytes(kAlice.name);
    const std::vector<std::string> templatesBefore = templateNames();
    for (const auto &r : refusals) {
        SCOPED_TRACE(std::string(r.user->name) + " " + r.argv.front());
        auto run = runTool(r.argv, r.user);
        EXPECT_EQ(run->exitCode(), 1) << run->all();
        EXPECT_TRUE(contains(run->all(), "net.reactivated.Fprint.Error.PermissionDenied: "
                                         "Not Authorized: net.reactivated.fprint.device." +
                                             std::string(r.refused)))
            << run->all();
    }
    EXPECT_EQ(fileBytes(kAlice.name), aliceBefore);
    EXPECT_EQ(fileBytes(kOutsider.name), "OutsiderThumb");
    EXPECT_EQ(templateNames(), templatesBefore);
    for (const char *member :
         {"Enroll", "Verify", "DeleteFinger", "DeleteAllFingers", "RenameFinger", "ListFingers"}) {
        EXPECT_EQ(serviceCallCount(member), 0u) << member;
    }
}

} // namespace
} // namespace bridgetest
