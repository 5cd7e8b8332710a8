// Hundreds of verifications and enroll/delete cycles: the service's resident
// memory and open descriptors stay flat (no libusb context, transfer or frame
// left behind per use of the dongle).

#include "reliability_support.h"

namespace
{

using namespace rel;

class Soak : public CycleFixture
{
};

TEST_F(Soak, VerifyAndEnrollDeleteCyclesKeepMemoryAndDescriptorsFlat)
{
    int cycles = qEnvironmentVariableIntValue("VFP_RELIABILITY_CYCLES");
    cycles = cycles > 0 ? cycles : 75;
    const int warmUp = 10;
    prepareCycles();
    const qint64 pid = servicePid();
    long rssStart = 0;
    int fdsStart = 0;
    for (int i = 0; i < cycles && !HasFailure(); ++i) {
        verifyCycle();
        enrollDeleteCycle(i);
        if (i + 1 == warmUp) {
            rssStart = residentKiB(pid);
            fdsStart = openDescriptors(pid);
        }
    }
    ASSERT_FALSE(HasFailure());
    const long rssEnd = residentKiB(pid);
    const int fdsEnd = openDescriptors(pid);
    std::fprintf(stderr,
                 "soak cycles=%d (each one verification and one enroll+delete) rss_kib %ld -> %ld "
                 "fds %d -> %d\n",
                 cycles, rssStart, rssEnd, fdsStart, fdsEnd);
    ASSERT_GT(rssStart, 0);
    // A frame or two transfers lost per command would add several hundred KiB
    // over these cycles; allocator noise stays far below.
    EXPECT_LE(rssEnd - rssStart, 512) << "resident memory grew";
    EXPECT_EQ(fdsEnd, fdsStart) << "open descriptors changed";
}

} // namespace
