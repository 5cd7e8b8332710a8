// What the simulated dongle costs by itself: a libusb client in a process of
// its own (preloaded with umockdev like the service) that opens the dongle
// and runs command exchanges the way the service does, without the
// protocol's pauses, or with them (--paced: 50 ms after the command frame
// and 50 ms after the reply, as every exchange of the service).
//   vfp_bench_exchange_probe ROUNDS [--paced]
// Prints "open_close_ms M" (context, enumeration, open, claim, release,
// close, exit), "exchange_ms M" (one command frame and its reply) and
// "exchange_cpu_ms M" (the CPU time this process spent on one exchange),
// medians.

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void LIBUSB_CALL completed(libusb_transfer *transfer)
{
    *static_cast<int *>(transfer->user_data) = 1;
}

bool transfer(libusb_context *ctx, libusb_device_handle *handle, unsigned char endpoint,
              unsigned char *buffer)
{
    int done = 0;
    libusb_transfer *t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, handle, endpoint, buffer, 512, completed, &done, 5000);
    if (libusb_submit_transfer(t) != 0) {
        libusb_free_transfer(t);
        return false;
    }
    while (!done) {
        libusb_handle_events_completed(ctx, &done);
    }
    const bool ok = t->status == LIBUSB_TRANSFER_COMPLETED;
    libusb_free_transfer(t);
    return ok;
}

libusb_device_handle *open(libusb_context *ctx)
{
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle *handle = nullptr;
    for (ssize_t i = 0; i < n && !handle; ++i) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(list[i], &desc);
        if (desc.idVendor == 0x2FD0 && desc.idProduct == 0x3003 &&
            libusb_open(list[i], &handle) != 0) {
            handle = nullptr;
        }
    }
    libusb_free_device_list(list, 1);
    if (handle && libusb_claim_interface(handle, 0) != 0) {
        libusb_close(handle);
        handle = nullptr;
    }
    return handle;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const bool paced = argc > 2 && std::string(argv[2]) == "--paced";
    const auto pause = [paced] {
        if (paced) {
            usleep(50000);
        }
    };
    std::vector<double> openClose;
    std::vector<double> exchanges;
    std::vector<double> exchangeCpu;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        libusb_context *ctx = nullptr;
        if (libusb_init(&ctx) != 0) {
            return 3;
        }
        libusb_device_handle *handle = open(ctx);
        if (!handle) {
            libusb_exit(ctx);
            return 4;
        }
        double opened = msSince(t0);
        for (int i = 0; i < 5; ++i) {
            // A touch poll: changes nothing on the dongle.
            unsigned char frame[512] = {0x53, 0x01, 0x10, 0x33};
            frame[9] = 0x75;
            frame[11] = 2;
            frame[12] = 1;
            frame[14] = 1;
            unsigned char reply[512] = {};
            const auto e0 = Clock::now();
            const double c0 = cpuMs();
            if (!transfer(ctx, handle, 0x01, frame)) {
                return 5;
            }
            pause();
            if (!transfer(ctx, handle, 0x81, reply)) {
                return 5;
            }
            pause();
            exchangeCpu.push_back(cpuMs() - c0);
            exchanges.push_back(msSince(e0));
        }
        t0 = Clock::now();
        libusb_release_interface(handle, 0);
        libusb_close(handle);
        libusb_exit(ctx);
        openClose.push_back(opened + msSince(t0));
    }
    std::printf("open_close_ms %.3f\nexchange_ms %.3f\nexchange_cpu_ms %.4f\n", median(openClose),
                median(exchanges), median(exchangeCpu));
    return 0;
}
