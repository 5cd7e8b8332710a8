// The simulated dongle driven through real libusb: in this process (started
// with the umockdev preload) and from a child process.

#include "simulated_dongle.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <string>
#include <vector>

namespace
{

using Bytes = std::array<uint8_t, 512>;

// The header bytes, instruction, p1 and p2 at 9 to 11, and bytes 12 and 14 set to 1. With a name,
// byte 4 is set to 108 and the name is copied from byte 16.
Bytes commandFrame(uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0, const std::string &name = {})
{
    Bytes f{0x53, 0x01, 0x10, 0x33};
    f[9] = ins;
    f[10] = p1;
    f[11] = p2;
    f[12] = 0x01;
    f[14] = 0x01;
    if (!name.empty()) {
        f[4] = 108;
        std::copy(name.begin(), name.end(), f.begin() + 16);
    }
    return f;
}

uint16_t statusWord(const Bytes &reply)
{
    // Little-endian status word at offsets 8 and 9.
    return static_cast<uint16_t>(reply[8] | reply[9] << 8);
}

std::vector<uint16_t> productIds(libusb_context *ctx)
{
    libusb_device **list = nullptr;
    // Every enumerated device must carry the dongle's vendor id. Product ids are collected in
    // enumeration order.
    const ssize_t n = libusb_get_device_list(ctx, &list);
    std::vector<uint16_t> ids;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(list[i], &desc);
        EXPECT_EQ(desc.idVendor, 0x2FD0);
        ids.push_back(desc.idProduct);
    }
    libusb_free_device_list(list, 1);
    return ids;
}

// One libusb context with the dongle opened (not yet claimed).
class Link
{
public:
    // The handle stays null when the dongle is unplugged. A failed init is only recorded, not
    // fatal.
    Link()
    {
        EXPECT_EQ(libusb_init(&ctx), 0);
        handle = libusb_open_device_with_vid_pid(ctx, 0x2FD0, 0x3003);
    }
    // The handle is closed before its context is exited.
    ~Link()
    {
        if (handle)
            libusb_close(handle);
        libusb_exit(ctx);
    }

    struct Result {
        int outRc = 0;
        int inRc = 0;
        int got = 0;
        Bytes reply{};
    };
    // The IN transfer is attempted even when the OUT failed, so a test sees both results.
    Result exchange(Bytes frame, unsigned int timeoutMs = 5000)
    {
        Result r;
        int sent = 0;
        r.outRc = libusb_bulk_transfer(handle, 0x01, frame.data(), 512, &sent, timeoutMs);
        if (r.outRc == 0) {
            // Every command frame is a full 512 bytes.
            EXPECT_EQ(sent, 512);
        }
        // On a timeout no reply bytes arrive, so got stays 0 and the reply stays zeroed.
        r.inRc = libusb_bulk_transfer(handle, 0x81, r.reply.data(), 512, &r.got, timeoutMs);
        return r;
    }

    libusb_context *ctx = nullptr;
    libusb_device_handle *handle = nullptr;
};

TEST(SimulatedDongleSmoke, InProcessRoundTripCarriesBothDirectionsByteForByte)
{
    // The dongle is plugged before the Link exists, so libusb finds it when opening.
    sim::SimulatedDongle dongle;
    dongle.addTemplate(4, "alice");
    {
        Link link;
        ASSERT_NE(link.handle, nullptr);
        int config = 0;
        EXPECT_EQ(libusb_get_configuration(link.handle, &config), 0);
        EXPECT_EQ(config, 1);
        ASSERT_EQ(libusb_claim_interface(link.handle, 0), 0);

        const Bytes sent = commandFrame(0x74, 1, 0);
        const Link::Result r = link.exchange(sent);
        ASSERT_EQ(r.outRc, 0);
        ASSERT_EQ(r.inRc, 0);
        EXPECT_EQ(r.got, 512);
        // The header, a length of 33 (one list entry) and the status word 0x9000 little-endian.
        const Bytes header{0x52, 0x01, 0x10, 0x33, 33, 0, 0, 0, 0x00, 0x90, 0, 0};
        EXPECT_TRUE(std::equal(header.begin(), header.begin() + 12, r.reply.begin()));
        EXPECT_EQ(r.reply[16], 4);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.reply[17])), "alice");

        ASSERT_EQ(dongle.commands().size(), 1u);
        // The handler records the exact bytes sent.
        EXPECT_EQ(dongle.commands()[0].bytes, sent);
        EXPECT_EQ(libusb_release_interface(link.handle, 0), 0);
    }
    EXPECT_EQ(dongle.claims(), 1);
    EXPECT_EQ(dongle.releases(), 1);
    // Zero here means every submitted URB was reaped.
    EXPECT_EQ(dongle.urbsInFlight(), 0);
}

TEST(SimulatedDongleSmoke, ChildProcessIsServedByTheHandlerInThisProcess)
{
    sim::SimulatedDongle dongle;
    dongle.setTouchesPerEnroll(12);
    // Two foreign devices with the same vendor id, added in this order. The expected output lists
    // them before the dongle.
    dongle.addForeignDevice(0x3005);
    dongle.addForeignDevice(0x3004);

    // Under an emulator (a cross build) this process cannot start a target
    // program by itself: the child goes through the same launcher, which
    // hands the preload to the guest its own way.
    const std::string launcher = SIM_CHILD_LAUNCHER;
    const std::string preload = SIM_CHILD_PRELOAD_ENV;
    // The preload setting is a NAME=VALUE string, split at its first '='.
    const size_t eq = preload.find('=');
    ASSERT_NE(eq, std::string::npos);

    gchar **env = g_get_environ();
    // The child does not inherit this process's LD_PRELOAD. It gets the configured preload
    // variable instead.
    env = g_environ_unsetenv(env, "LD_PRELOAD");
    env =
        g_environ_setenv(env, preload.substr(0, eq).c_str(), preload.substr(eq + 1).c_str(), TRUE);
    // UMOCKDEV_DIR points the child at this dongle's test bed.
    env = g_environ_setenv(env, "UMOCKDEV_DIR", dongle.umockdevDir().c_str(), TRUE);
    // String literal concatenation builds the probe command, which asks for sensor information
    // (0x73).
    const std::string command = launcher + " " SIM_LIBUSB_PROBE " 0x73";
    gchar **argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr));
    gchar *out = nullptr;
    gint status = -1;
    // Runs synchronously and captures only standard output.
    const gboolean spawned = g_spawn_sync(nullptr, argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                          &out, nullptr, &status, nullptr);
    g_strfreev(argv);
    g_strfreev(env);
    ASSERT_TRUE(spawned);
    const std::string output = out;
    g_free(out);

    // On failure the message shows the command line and whatever the child printed.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << command << "\n" << output;
    // The foreign device comes first; the reply carries chip id, maximum
    // finger count and touches per enrollment.
    std::string replyHex = "520110330600000000900000000000003412"
                           "0a00"
                           "0c00";
    // The probe prints the first 64 reply bytes as 128 hex digits. After the sensor fields
    // everything is zero, hence the padding.
    replyHex.resize(128, '0');
    EXPECT_EQ(output, "devices 2fd0:3004 2fd0:3005 2fd0:3003\nreply 512 " + replyHex + "\n");
    // Only the child's one command reached this handler.
    ASSERT_EQ(dongle.instructions(), std::vector<uint8_t>{0x73});
    EXPECT_EQ(dongle.claims(), 1);
    EXPECT_EQ(dongle.releases(), 1);
}

TEST(SimulatedDongleSmoke, UnplugFailsTransfersAndLeavesTheDeviceListUntilReplug)
{
    sim::SimulatedDongle dongle;
    dongle.addTemplate(1, "bob");
    Link link;
    ASSERT_NE(link.handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(link.handle, 0), 0);

    // With a count of 0 the next command unplugs the dongle before it is carried out.
    dongle.unplugAfterCommands(0);
    const Link::Result r = link.exchange(commandFrame(0x78));
    EXPECT_EQ(r.outRc, 0); // the command went out, the reply never can
    EXPECT_EQ(r.inRc, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(dongle.plugged());
    {
        // A new context sees neither the dongle nor any device.
        Link fresh;
        EXPECT_EQ(fresh.handle, nullptr);
        EXPECT_TRUE(productIds(fresh.ctx).empty());
    }

    // Replugging keeps the model, so the template is still listed (length 33).
    dongle.replug();
    Link again;
    ASSERT_NE(again.handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(again.handle, 0), 0);
    const Link::Result listed = again.exchange(commandFrame(0x74, 1, 0));
    ASSERT_EQ(listed.inRc, 0);
    EXPECT_EQ(listed.reply[4], 33);
    EXPECT_EQ(dongle.templates(), (std::vector<sim::Template>{{1, "bob"}}));
    EXPECT_EQ(libusb_release_interface(again.handle, 0), 0);
}

TEST(SimulatedDongleSmoke, UnplugAfterAnAnsweredCommandKeepsThatReply)
{
    sim::SimulatedDongle dongle;
    Link link;
    ASSERT_NE(link.handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(link.handle, 0), 0);
    // With a count of 1 the first reply is delivered and the dongle unplugs afterwards. The second
    // frame cannot even be sent.
    dongle.unplugAfterCommands(1);
    const Link::Result first = link.exchange(commandFrame(0x78));
    EXPECT_EQ(first.inRc, 0);
    EXPECT_EQ(statusWord(first.reply), 0x9000);
    const Link::Result second = link.exchange(commandFrame(0x78));
    EXPECT_EQ(second.outRc, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(second.inRc, LIBUSB_ERROR_NO_DEVICE);
    // The failed second frame never reached the handler.
    EXPECT_EQ(dongle.instructions().size(), 1u);
}

// The command takes effect (here: the delete) and no reply follows it; the
// dongle is gone for the reply and for every later command.
TEST(SimulatedDongleSmoke, UnplugAfterCarryingOutTakesTheCommandButNotItsReply)
{
    sim::SimulatedDongle dongle;
    dongle.addTemplate(1, "bob");
    dongle.addTemplate(2, "eve");
    Link link;
    ASSERT_NE(link.handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(link.handle, 0), 0);
    // The reset passes. The delete of fid 2 (p1 = 2) takes effect, and then the dongle unplugs.
    dongle.unplugAfterCarryingOut(0x72);
    EXPECT_EQ(statusWord(link.exchange(commandFrame(0x78)).reply), 0x9000);
    const Link::Result deleted = link.exchange(commandFrame(0x72, 2, 2));
    EXPECT_EQ(deleted.outRc, 0);
    EXPECT_EQ(deleted.inRc, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(dongle.plugged());
    EXPECT_EQ(dongle.templates(), (std::vector<sim::Template>{{1, "bob"}}));
    EXPECT_EQ(link.exchange(commandFrame(0x78)).outRc, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(dongle.instructions(), (std::vector<uint8_t>{0x78, 0x72}));
}

TEST(SimulatedDongleSmoke, DroppedReplyTimesOutAndIsDiscarded)
{
    sim::SimulatedDongle dongle;
    Link link;
    ASSERT_NE(link.handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(link.handle, 0), 0);
    // Index 1 counts from this call: the reset (index 0) is answered and the poll (index 1) loses
    // its reply.
    dongle.dropReplyAt(1);
    EXPECT_EQ(link.exchange(commandFrame(0x78)).inRc, 0);
    // The short timeout keeps the test quick. Once the transfer times out, its URB no longer
    // counts as in flight.
    const Link::Result dropped = link.exchange(commandFrame(0x75, 0, 2), 300);
    EXPECT_EQ(dropped.inRc, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(dropped.got, 0);
    EXPECT_EQ(dongle.urbsInFlight(), 0);
    // Later commands are answered again.
    EXPECT_EQ(link.exchange(commandFrame(0x78)).inRc, 0);
    EXPECT_EQ(dongle.instructions(), (std::vector<uint8_t>{0x78, 0x75, 0x78}));
}

// Only the chosen command of that instruction loses its reply; it is
// carried out all the same.
TEST(SimulatedDongleSmoke, ReplyToTheNthCommandOfAnInstructionIsDropped)
{
    sim::SimulatedDongle dongle;
    dongle.addTemplate(1, "bob");
    Link link;
    ASSERT_NE(link.handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(link.handle, 0), 0);
    // The 0th 0x72 after this call is answered and the next one is dropped. Other instructions do
    // not count.
    dongle.dropReplyToNth(0x72, 1);
    // A delete of the absent fid 9 still answers OK.
    EXPECT_EQ(link.exchange(commandFrame(0x72, 9, 2)).inRc, 0);
    EXPECT_EQ(link.exchange(commandFrame(0x78), 300).inRc, 0);
    const Link::Result dropped = link.exchange(commandFrame(0x72, 1, 2), 300);
    EXPECT_EQ(dropped.inRc, LIBUSB_ERROR_TIMEOUT);
    EXPECT_TRUE(dongle.templates().empty()) << "the delete was carried out";
    EXPECT_EQ(link.exchange(commandFrame(0x72, 1, 2), 300).inRc, 0) << "only the one";
}

TEST(SimulatedDongleSmoke, ShortReplyArrivesWithTenBytes)
{
    sim::SimulatedDongle dongle;
    // Short delivers the header, length and status word, but no payload.
    dongle.setReplyFault(sim::ReplyFault::Short);
    Link link;
    ASSERT_NE(link.handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(link.handle, 0), 0);
    const Link::Result r = link.exchange(commandFrame(0x73));
    EXPECT_EQ(r.inRc, 0);
    EXPECT_EQ(r.got, 10);
    EXPECT_EQ(statusWord(r.reply), 0x9000);
    // The reply buffer starts zeroed, and only 10 bytes were written into it.
    EXPECT_EQ(r.reply[16], 0); // the chip id never arrived
}

TEST(SimulatedDongleSmoke, ClaimBusyAndKernelDriver)
{
    sim::SimulatedDongle dongle;
    Link link;
    ASSERT_NE(link.handle, nullptr);

    // A claim held elsewhere makes the claim fail with EBUSY, which libusb reports as
    // LIBUSB_ERROR_BUSY.
    dongle.setClaimBusy(true);
    EXPECT_EQ(libusb_claim_interface(link.handle, 0), LIBUSB_ERROR_BUSY);
    dongle.setClaimBusy(false);

    // With no driver bound, the handler's ENODATA reads as "not active" and makes detaching fail
    // with NOT_FOUND.
    EXPECT_EQ(libusb_kernel_driver_active(link.handle, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(link.handle, 0), LIBUSB_ERROR_NOT_FOUND);
    dongle.setKernelDriverActive(true);
    EXPECT_EQ(libusb_kernel_driver_active(link.handle, 0), 1);
    // A bound driver blocks the claim just as a busy interface does.
    EXPECT_EQ(libusb_claim_interface(link.handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_FALSE(dongle.kernelDriverDetached());
    EXPECT_EQ(libusb_detach_kernel_driver(link.handle, 0), 0);
    EXPECT_TRUE(dongle.kernelDriverDetached());
    EXPECT_EQ(libusb_kernel_driver_active(link.handle, 0), 0);
    EXPECT_EQ(libusb_claim_interface(link.handle, 0), 0);
    // Only the final claim succeeded, so only it is counted.
    EXPECT_EQ(dongle.claims(), 1);
}

TEST(SimulatedDongleSmoke, TeardownRemovesTheTestBed)
{
    std::string dir;
    {
        sim::SimulatedDongle dongle;
        dir = dongle.umockdevDir();
        ASSERT_TRUE(g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR));
    }
    // Destroying the dongle removes its umockdev directory.
    EXPECT_FALSE(g_file_test(dir.c_str(), G_FILE_TEST_EXISTS));
}

} // namespace
