#pragma once

#include <cstdint>
#include <libusb.h>

// The dongle: vendor 0x2FD0, product 0x3003, interface 0.
constexpr uint16_t K47_VENDOR_ID = 0x2FD0;
constexpr uint16_t K47_PRODUCT_ID = 0x3003;
constexpr int K47_INTERFACE = 0;

// State of the current use of the dongle. Process-wide; only one thread may
// use the sensor link at a time (see sensor_lock.h).
extern libusb_context *gp_fpi_usb_ctx;
extern libusb_device *gp_k47_device;
extern libusb_device_handle *gp_k47_handle;
extern int32_t g_nClaim;

// Tear down, create a context, find, open and claim the dongle.
// 0 ready; -1 not found / open or claim failed; a negative libusb code when
// libusb_init failed.
int fp_init();
// Tear down, create a context and look for the dongle without opening it.
int fp_only_check_exist();
// Release, close, end the context; always pauses 200 ms.
void fp_exit();
int check_k47_exist();
int open_k47_device();
