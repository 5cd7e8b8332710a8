// placeholder: replaced by the sensor link implementation
#include "usb_device.h"
libusb_context *gp_fpi_usb_ctx = nullptr;
libusb_device *gp_k47_device = nullptr;
libusb_device_handle *gp_k47_handle = nullptr;
int32_t g_nClaim = 0;
int fp_init() { return -1; }
int fp_only_check_exist() { return -1; }
void fp_exit() {}
int check_k47_exist() { return -1; }
int open_k47_device() { return -1; }
