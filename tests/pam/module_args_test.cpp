// The module's argument parsing and its idea of a local host, as tables.

#include "module_args.h"
#include "remote_session.h"

#include <gtest/gtest.h>

namespace vfp
{
namespace
{

struct NumberCase {
    const char *text;
    bool valid;
    unsigned value;
};

TEST(ModuleArgs, TimeoutTakesAnyNumberOfDigitsWithinItsRange)
{
    const NumberCase cases[] = {
        {"1", true, 1},
        {"30", true, 30},
        {"3600", true, 3600},
        {"0030", true, 30},
        {"000000000000000000000000000000000000000000000000005", true, 5},
        {"0", false, 0},
        {"3601", false, 0},
        {"99999999999999999999999999999999999999999", false, 0},
        {"", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
        {"5s", false, 0},
        {" 5", false, 0},
        {"0x10", false, 0},
    };
    for (const NumberCase &c : cases) {
        ModuleArgs args;
        const ArgNote note = applyArg(std::string("timeout=") + c.text, args);
        EXPECT_EQ(note == ArgNote::Ok, c.valid) << c.text;
        EXPECT_EQ(args.timeoutSeconds, c.valid ? c.value : ModuleArgs{}.timeoutSeconds) << c.text;
    }
}

struct ArgCase {
    std::vector<const char *> argv;
    ArgNote lastNote;
    unsigned timeout;
    unsigned maxTries;
    IdKind id;
    bool quiet;
    bool debug;
};

TEST(ModuleArgs, EachArgumentAndEachBadValue)
{
    const ArgCase cases[] = {
        {{}, ArgNote::Ok, 30, 3, IdKind::Name, false, false},
        {{"timeout=5", "max-tries=1", "id=uid", "quiet", "debug"},
         ArgNote::Ok,
         5,
         1,
         IdKind::Uid,
         true,
         true},
        {{"max-tries=100"}, ArgNote::Ok, 30, 100, IdKind::Name, false, false},
        {{"max-tries=101"}, ArgNote::BadMaxTries, 30, 3, IdKind::Name, false, false},
        {{"max-tries=0"}, ArgNote::BadMaxTries, 30, 3, IdKind::Name, false, false},
        {{"id=name"}, ArgNote::Ok, 30, 3, IdKind::Name, false, false},
        {{"id=UID"}, ArgNote::BadId, 30, 3, IdKind::Name, false, false},
        // A bad value puts the default back, also over an earlier good one.
        {{"timeout=9", "timeout=x"}, ArgNote::BadTimeout, 30, 3, IdKind::Name, false, false},
        {{"id=uid", "id="}, ArgNote::BadId, 30, 3, IdKind::Name, false, false},
        {{"timeout"}, ArgNote::Unknown, 30, 3, IdKind::Name, false, false},
        {{"quiet=1"}, ArgNote::Unknown, 30, 3, IdKind::Name, false, false},
        {{"Debug"}, ArgNote::Unknown, 30, 3, IdKind::Name, false, false},
        {{"max_tries=2"}, ArgNote::Unknown, 30, 3, IdKind::Name, false, false},
    };
    for (const ArgCase &c : cases) {
        ModuleArgs args;
        ArgNote note = ArgNote::Ok;
        std::string line;
        for (const char *a : c.argv) {
            note = applyArg(a, args);
            line += std::string(a) + " ";
        }
        EXPECT_EQ(note, c.lastNote) << line;
        EXPECT_EQ(args.timeoutSeconds, c.timeout) << line;
        EXPECT_EQ(args.maxTries, c.maxTries) << line;
        EXPECT_EQ(args.id, c.id) << line;
        EXPECT_EQ(args.quiet, c.quiet) << line;
        EXPECT_EQ(args.debug, c.debug) << line;
    }
}

// Only what cannot come from the network counts as this machine: no host at
// all, or exactly "localhost". Loopback addresses count as remote too: a
// client that reached this host through a proxy or a forwarded port is not
// at the sensor.
TEST(RemoteSession, OnlyAnEmptyHostOrLocalhostIsLocal)
{
    const struct {
        const char *host;
        bool local;
    } cases[] = {
        {"", true},
        {"localhost", true},
        {"LocalHost", false},
        {"LOCALHOST", false},
        {"localhost.", false},
        {" localhost", false},
        {"localhost ", false},
        {"localhost.evil.example", false},
        {"localhost6", false},
        {"127.0.0.1", false},
        {"127.1.2.3", false},
        {"127.0.0.1.attacker.example", false},
        {"127.x.example", false},
        {"::1", false},
        {"::ffff:127.0.0.1", false},
        {"bench-01", false}, // this machine's name, say: DNS may point it anywhere
        {"192.0.2.7", false},
        {"::ffff:192.0.2.7", false},
        {"1270.0.0.1", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isLocalHost(c.host), c.local) << c.host;
    }
}

} // namespace
} // namespace vfp
