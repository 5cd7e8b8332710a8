#pragma once

// The wire format of the dongle without any I/O: building command frames and
// decoding reply frames into the sensor variables. Used by the exchange and
// directly by tests and fuzzers.

#include <cstddef>
#include <cstdint>

constexpr size_t FRAME_SIZE = 512;
constexpr size_t FRAME_HEADER_SIZE = 16;
constexpr size_t FRAME_MAX_PAYLOAD = FRAME_SIZE - FRAME_HEADER_SIZE;
constexpr int64_t REPLY_HEADER_OK = 0x3300100152LL;

constexpr int64_t SW_SUCCESS = 0x9000;
constexpr int64_t SW_UPDATE_TEMPLATE = 0x700B;
constexpr int64_t SW_FINGER_TOUCH = 0x7005;
constexpr int64_t SW_TOUCH_AGAIN = 0x7006;

// What an instruction carries besides its byte: p1, p2 and the payload.
// p1 of the finger-id instructions is the low byte of g_nSelFid and the
// enroll payload is the start of g_szRenameBuffer.
struct CommandParams {
    uint8_t p1;
    uint8_t p2;
    const uint8_t *payload; // null when there is none
    uint32_t len;
    bool usesSelFid;
};
CommandParams command_params(uint8_t ins);

// Fills a 512-byte frame: header 53 01 10 33, payload length, instruction,
// p1, p2, 01 00 01 00, payload (at most 496 bytes), zeros.
void build_command_frame(uint8_t *frame, uint8_t ins, uint8_t p1, uint8_t p2,
                         const uint8_t *payload, uint32_t len);

// byte0 + byte1 * 2^8 + byte2 * 2^16 + byte3 * 2^32 (the fourth byte lands at bit 32).
int64_t compose_reply_field(const uint8_t *field);

// The reply handler's work on a 512-byte buffer (zero beyond what arrived):
// composes header, length and status, stores the status in g_llStatus, logs
// the classification and decodes the payload for instruction g_cIns.
// Never reads beyond byte 511.
void decode_reply_frame(const uint8_t *reply, int actual_length);

// Hex-dump hook for frames and names; deliberately silent.
void printData(const unsigned char *data, int len);
