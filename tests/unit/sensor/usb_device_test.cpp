// Finding, opening, claiming and tearing down the dongle.
#include "dongle_fixture.h"
#include "sensor_test_support.h"

#include <chrono>
#include <string>

using sensor_test::logHas;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

// The state every teardown must leave: no context, device or handle, and no claim recorded.
void expectIdle()
{
    EXPECT_EQ(nullptr, gp_fpi_usb_ctx);
    EXPECT_EQ(nullptr, gp_k47_device);
    EXPECT_EQ(nullptr, gp_k47_handle);
    EXPECT_EQ(0, g_nClaim);
}

// Reads idProduct from the device descriptor; if the read fails, the expectation records it and
// the zeroed descriptor yields 0.
uint16_t productOf(libusb_device *device)
{
    libusb_device_descriptor desc{};
    EXPECT_EQ(0, libusb_get_device_descriptor(device, &desc));
    return desc.idProduct;
}

// fp_exit without a prior init still waits at least 200 ms and logs that wait, and leaves
// everything idle.
TEST(Teardown, WithNothingOpenOnlyPauses)
{
    CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    fp_exit();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_TRUE(logHas(GetCapturedStderr(), "] fp_exit sleep 0.2s.\n"));
    expectIdle();
}

// A presence check creates the libusb context and finds the 0x3003 device but opens no handle and
// claims nothing.
TEST_F(DongleTest, PresenceCheckFindsButDoesNotOpen)
{
    EXPECT_EQ(0, fp_only_check_exist());
    EXPECT_NE(nullptr, gp_fpi_usb_ctx);
    ASSERT_NE(nullptr, gp_k47_device);
    EXPECT_EQ(0x3003, productOf(gp_k47_device));
    EXPECT_EQ(nullptr, gp_k47_handle);
    EXPECT_EQ(0, g_nClaim);
    EXPECT_EQ(0, dongle.claims());
}

TEST_F(DongleTest, InitOpensAndClaimsAndTeardownReleases)
{
    CaptureStderr();
    EXPECT_EQ(0, fp_init());
    EXPECT_TRUE(logHas(GetCapturedStderr(), "] fp_init config="));
    EXPECT_NE(nullptr, gp_k47_handle);
    EXPECT_EQ(1, g_nClaim);
    EXPECT_EQ(1, dongle.claims());
    fp_exit();
    expectIdle();
    EXPECT_EQ(1, dongle.releases());
}

// A presence check after init releases the claimed interface and closes the handle.
TEST_F(DongleTest, PresenceCheckClosesAnOpenDongle)
{
    ASSERT_EQ(0, fp_init());
    EXPECT_EQ(0, fp_only_check_exist());
    EXPECT_EQ(nullptr, gp_k47_handle);
    EXPECT_EQ(0, g_nClaim);
    EXPECT_EQ(1, dongle.releases());
}

// A second init detaches the kernel driver again and claims on a new handle; one release in
// between shows the first handle was given back first.
TEST_F(DongleTest, SecondInitStartsOverOnANewHandle)
{
    dongle.setKernelDriverActive(true);
    ASSERT_EQ(0, fp_init());
    EXPECT_TRUE(dongle.kernelDriverDetached());
    dongle.setKernelDriverActive(true);
    ASSERT_EQ(0, fp_init());
    EXPECT_TRUE(dongle.kernelDriverDetached());
    EXPECT_EQ(2, dongle.claims());
    EXPECT_EQ(1, dongle.releases());
    EXPECT_NE(nullptr, gp_k47_handle);
    EXPECT_EQ(1, g_nClaim);
}

// Without the dongle both calls fail and log it; the context they created stays, while device and
// handle stay null.
TEST_F(DongleTest, MissingDongleLeavesTheContextOpen)
{
    dongle.unplug();
    CaptureStderr();
    EXPECT_EQ(-1, fp_init());
    EXPECT_EQ(-1, fp_only_check_exist());
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(logHas(log, "] fp_init check_k47_exist failed.\n"));
    EXPECT_TRUE(logHas(log, "] fp_only_check_exist check_k47_exist failed.\n"));
    EXPECT_NE(nullptr, gp_fpi_usb_ctx);
    EXPECT_EQ(nullptr, gp_k47_device);
    EXPECT_EQ(nullptr, gp_k47_handle);
}

// A second device with the same vendor but product 0x3004 is logged and passed over; once the real
// dongle is gone, only that one is left and init fails.
TEST_F(DongleTest, ForeignProductIsSkipped)
{
    dongle.addForeignDevice(0x3004);
    CaptureStderr();
    ASSERT_EQ(0, fp_init());
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(logHas(log, "idVendor=0x2fd0 idProduct=0x3004.\n"));
    EXPECT_EQ(0x3003, productOf(gp_k47_device));

    dongle.unplug();
    EXPECT_EQ(-1, fp_init());
    EXPECT_EQ(nullptr, gp_k47_device);
}

// Claim error -6 is libusb's busy code; the found device is kept, the handle is closed and
// g_nClaim stays 0, and a later init succeeds on a fresh claim.
TEST_F(DongleTest, BusyInterfaceClosesTheHandle)
{
    dongle.setClaimBusy(true);
    CaptureStderr();
    EXPECT_EQ(-1, fp_init());
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(logHas(log, "] open_k47_device libusb_claim_interface ret=-6.\n"));
    EXPECT_TRUE(logHas(log, "] fp_init open_k47_device failed.\n"));
    EXPECT_NE(nullptr, gp_k47_device);
    EXPECT_EQ(nullptr, gp_k47_handle);
    EXPECT_EQ(0, g_nClaim);

    dongle.setClaimBusy(false);
    EXPECT_EQ(0, fp_init());
    EXPECT_EQ(1, g_nClaim);
    EXPECT_EQ(0, dongle.releases()); // the refused claim was never released
}

} // namespace
