// placeholder: replaced by the sensor link implementation
#include "frame_exchange.h"
char g_cIns = 0;
int32_t g_nSyscRunning = 0;
int64_t g_llStatus = 0;
int tvfp_cmd(int) { return -4; }
int sync_trans(uint8_t, uint8_t, uint8_t, const uint8_t *, uint32_t) { return -4; }
void LIBUSB_CALL fpc_cmd_send_msg_cb(libusb_transfer *) {}
void LIBUSB_CALL read_msg_cb(libusb_transfer *) {}
void printData(const unsigned char *, int) {}
