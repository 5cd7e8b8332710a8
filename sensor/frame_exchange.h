/*
 * Declares the exchange that sends one command and waits for its reply, with the state shared with
 * the codec.
 */
#pragma once

#include "frame_codec.h"

#include <cstdint>
#include <libusb.h>

constexpr unsigned char EP_COMMAND_OUT = 0x01;
constexpr unsigned char EP_REPLY_IN = 0x81;
constexpr unsigned int TRANSFER_TIMEOUT_MS = 5000;

// Set by tvfp_cmd before sending; the reply decoder switches on it.
extern char g_cIns;
// Set to 1 by tvfp_cmd and cleared by read_msg_cb once a reply is decoded.
extern int32_t g_nSyscRunning;
extern int64_t g_llStatus;

// Runs one instruction; -4 when the dongle is gone, otherwise 0.
int tvfp_cmd(int ins);
int sync_trans(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *payload, uint32_t len);
void LIBUSB_CALL fpc_cmd_send_msg_cb(libusb_transfer *transfer);
void LIBUSB_CALL read_msg_cb(libusb_transfer *transfer);
