// A separate libusb client for checking the simulated dongle from another
// process: lists the USB devices, then sends one command frame with the given
// instruction byte to the dongle and prints the reply.
//   sim_libusb_probe INS
// Output: "devices VVVV:PPPP ...", then "reply LENGTH HEX..." (first 64 bytes).

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

libusb_device_handle *openDongle(libusb_context *ctx)
{
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle *handle = nullptr;
    std::printf("devices");
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(list[i], &desc);
        std::printf(" %04x:%04x", desc.idVendor, desc.idProduct);
        if (!handle && desc.idVendor == 0x2FD0 && desc.idProduct == 0x3003 &&
            libusb_open(list[i], &handle) != 0)
            handle = nullptr;
    }
    std::printf("\n");
    libusb_free_device_list(list, 1);
    return handle;
}

int exchange(libusb_device_handle *handle, unsigned char ins)
{
    unsigned char frame[512] = {0x53, 0x01, 0x10, 0x33};
    frame[9] = ins;
    unsigned char reply[512] = {};
    int sent = 0;
    int got = 0;
    if (libusb_bulk_transfer(handle, 0x01, frame, sizeof frame, &sent, 5000) != 0)
        return 4;
    const int rc = libusb_bulk_transfer(handle, 0x81, reply, sizeof reply, &got, 5000);
    if (rc != 0)
        return 5;
    std::printf("reply %d ", got);
    for (int i = 0; i < 64; ++i)
        std::printf("%02x", reply[i]);
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const auto ins = static_cast<unsigned char>(std::strtoul(argv[1], nullptr, 0));
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 3;
    int rc = 6;
    if (libusb_device_handle *handle = openDongle(ctx)) {
        rc = libusb_claim_interface(handle, 0) == 0 ? exchange(handle, ins) : 7;
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
    libusb_exit(ctx);
    return rc;
}
