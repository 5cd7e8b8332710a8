/*
 * Keeps one process-wide libusb session with the dongle in four shared globals: context,
 * referenced device, open handle and claim flag. fp_init and fp_only_check_exist both begin with
 * fp_exit, so every use starts from nothing, then create a context and scan for the dongle with
 * check_k47_exist; fp_init goes on to open_k47_device, which opens the handle and claims the
 * interface. Teardown runs in reverse: release and close the handle, drop the device reference,
 * end the context.
 */
#include "usb_device.h"

#include "tavik_log.h"

#include <unistd.h>

libusb_context *gp_fpi_usb_ctx = nullptr;
libusb_device *gp_k47_device = nullptr;
libusb_device_handle *gp_k47_handle = nullptr;
int32_t g_nClaim = 0;

namespace
{

// 200000 µs is 0.2 s, paid on every fp_init and fp_only_check_exist because each one starts with
// fp_exit.
constexpr useconds_t TEARDOWN_PAUSE_US = 200000;

// Drops our reference on the found device; it must not outlive its context.
void forget_device()
{
    if (gp_k47_device) {
        libusb_unref_device(gp_k47_device);
        gp_k47_device = nullptr;
    }
}

bool is_dongle(libusb_device *device)
{
    libusb_device_descriptor desc{};
    // When the descriptor read fails, ret is negative and the device is rejected, whatever the
    // zeroed desc holds.
    const int ret = libusb_get_device_descriptor(device, &desc);
    TAVIK_DBG("check_k47_exist ret=%d idVendor=0x%x idProduct=0x%x.\n", ret, desc.idVendor,
              desc.idProduct);
    return ret >= 0 && desc.idVendor == K47_VENDOR_ID && desc.idProduct == K47_PRODUCT_ID;
}

// A fresh context for a new use: 0, or libusb_init's negative code.
int new_context()
{
    const int ret = libusb_init(&gp_fpi_usb_ctx);
    // A success code with a null context is turned into LIBUSB_ERROR_OTHER, so a 0 return always
    // means gp_fpi_usb_ctx is set.
    if (ret < 0 || !gp_fpi_usb_ctx) {
        gp_fpi_usb_ctx = nullptr;
        return ret < 0 ? ret : LIBUSB_ERROR_OTHER;
    }
    return 0;
}

} // namespace

void fp_exit()
{
    TAVIK_DBG("fp_exit gp_fpi_usb_ctx=%p gp_k47_handle=%p.\n", static_cast<void *>(gp_fpi_usb_ctx),
              static_cast<void *>(gp_k47_handle));
    if (gp_k47_handle) {
        // The interface is released before the handle closes, and g_nClaim is reset so the next
        // open_k47_device claims it again.
        libusb_release_interface(gp_k47_handle, K47_INTERFACE);
        libusb_close(gp_k47_handle);
        gp_k47_handle = nullptr;
        g_nClaim = 0;
    }
    // The device reference is dropped before libusb_exit, since the device belongs to that
    // context.
    forget_device();
    if (gp_fpi_usb_ctx) {
        libusb_exit(gp_fpi_usb_ctx);
        gp_fpi_usb_ctx = nullptr;
    }
    // The pause runs even when nothing was open.
    usleep(TEARDOWN_PAUSE_US);
    TAVIK_DBG("fp_exit sleep 0.2s.\n");
}

int fp_init()
{
    TAVIK_DBG("fp_init start.\n");
    fp_exit();
    const int ret = new_context();
    if (ret != 0) {
        TAVIK_ERR("fp_init libusb_init failed.\n");
        return ret;
    }
    if (check_k47_exist() != 0) {
        TAVIK_ERR("fp_init check_k47_exist failed.\n");
        return -1;
    }
    if (open_k47_device() != 0) {
        TAVIK_ERR("fp_init open_k47_device failed.\n");
        return -1;
    }
    int config = 0;
    // The configuration is only logged: the call's result is not checked, so fp_init still returns
    // 0 when it fails.
    libusb_get_configuration(gp_k47_handle, &config);
    TAVIK_DBG("fp_init config=%d.\n", config);
    return 0;
}

int fp_only_check_exist()
{
    TAVIK_DBG("fp_only_check_exist start.\n");
    fp_exit();
    const int ret = new_context();
    if (ret != 0) {
        TAVIK_ERR("fp_only_check_exist libusb_init failed.\n");
        return ret;
    }
    if (check_k47_exist() != 0) {
        TAVIK_DBG("fp_only_check_exist check_k47_exist failed.\n");
        return -1;
    }
    return 0;
}

int check_k47_exist()
{
    // An earlier scan's device is dropped first; every return of -1 leaves gp_k47_device null.
    forget_device();
    if (!gp_fpi_usb_ctx) {
        return -1;
    }
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(gp_fpi_usb_ctx, &list);
    TAVIK_DBG("check_k47_exist count=%d.\n", static_cast<int>(count));
    // An empty list and a negative libusb error both end as -1; a list returned with it is still
    // freed.
    if (count <= 0) {
        if (list) {
            libusb_free_device_list(list, 1);
        }
        return -1;
    }
    // The loop ends at the first match, so only the first dongle listed is kept.
    for (ssize_t i = 0; i < count && !gp_k47_device; ++i) {
        if (list[i] && is_dongle(list[i])) {
            // Our own reference keeps the device valid after the list is freed.
            gp_k47_device = libusb_ref_device(list[i]);
        }
    }
    libusb_free_device_list(list, 1);
    return gp_k47_device ? 0 : -1;
}

int open_k47_device()
{
    // Requires a successful check_k47_exist first.
    if (!gp_k47_device) {
        return -1;
    }
    // An existing handle is reused, and g_nClaim skips a second claim, so a repeated call changes
    // nothing.
    if (!gp_k47_handle) {
        const int ret = libusb_open(gp_k47_device, &gp_k47_handle);
        if (ret < 0) {
            gp_k47_handle = nullptr;
            TAVIK_ERR("open_k47_device libusb_open ret=%d.\n", ret);
            return -1;
        }
    }
    if (g_nClaim == 0) {
        if (libusb_kernel_driver_active(gp_k47_handle, K47_INTERFACE) == 1) {
            // Whether the detach worked shows in the claim.
            libusb_detach_kernel_driver(gp_k47_handle, K47_INTERFACE);
        }
        const int ret = libusb_claim_interface(gp_k47_handle, K47_INTERFACE);
        // On a failed claim the handle is closed and g_nClaim stays 0, so the next call opens and
        // claims from the start.
        if (ret < 0) {
            TAVIK_ERR("open_k47_device libusb_claim_interface ret=%d.\n", ret);
            libusb_close(gp_k47_handle);
            gp_k47_handle = nullptr;
            return -1;
        }
        g_nClaim = 1;
    }
    return 0;
}
