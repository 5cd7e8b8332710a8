#include "frame_exchange.h"

#include "sensor_commands.h"
#include "tavik_log.h"
#include "usb_device.h"

#include <cstring>
#include <glib.h>
#include <unistd.h>

namespace
{

constexpr useconds_t EXCHANGE_PAUSE_US = 50000;
constexpr useconds_t HANDSHAKE_POLL_US = 20000;
constexpr int HANDSHAKE_POLLS = 5;

// Completion flags live in the exchange; each transfer's user_data points at
// its own flag, and its handler sets it before releasing the transfer.
int *completion_flag(libusb_transfer *transfer)
{
    return static_cast<int *>(transfer->user_data);
}

// One round of event handling for a transfer that has not completed yet; a
// completed (or never submitted) transfer has nothing to wait for.
int handle_events_once(int *completed)
{
    if (*completed) {
        return 0;
    }
    return libusb_handle_events_completed(gp_fpi_usb_ctx, completed);
}

// Handles events until the transfer's handler has run. Every submitted
// transfer ends through its timeout at the latest; when event handling
// itself fails the transfer is cancelled, which also completes it.
void await_completion(libusb_transfer *transfer, int *completed)
{
    while (!*completed) {
        const int ret = libusb_handle_events_completed(gp_fpi_usb_ctx, completed);
        if (ret < 0 && ret != LIBUSB_ERROR_INTERRUPTED && !*completed) {
            libusb_cancel_transfer(transfer);
        }
    }
}

// Without an open handle nothing can be submitted: the dongle is not there.
int submit(libusb_transfer *transfer)
{
    if (!gp_k47_handle || !transfer) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return libusb_submit_transfer(transfer);
}

// Sends the command frame; returns with *done set when the transfer has
// already been released (a failed submission releases it at once).
libusb_transfer *send_command(libusb_transfer *transfer, uint8_t *frame, int *done)
{
    int ret = LIBUSB_ERROR_NO_MEM;
    if (transfer) {
        libusb_fill_bulk_transfer(transfer, gp_k47_handle, EP_COMMAND_OUT, frame, FRAME_SIZE,
                                  fpc_cmd_send_msg_cb, done, TRANSFER_TIMEOUT_MS);
        ret = submit(transfer);
    }
    TAVIK_DBG("sync_trans libusb_submit_transfer ret=%d.\n", ret);
    if (ret < 0) {
        g_free(frame);
        libusb_free_transfer(transfer);
        *done = 1;
        return nullptr;
    }
    return transfer;
}

// A command transfer still in flight when the exchange gives up is
// cancelled and reaped, so no frame or handler outlives the exchange.
void settle_command(libusb_transfer *command, int *done, bool cancel)
{
    if (*done) {
        return;
    }
    if (cancel) {
        libusb_cancel_transfer(command);
    }
    await_completion(command, done);
}

} // namespace

int tvfp_cmd(int ins)
{
    TAVIK_DBG("tvfp_cmd start.\n");
    g_cIns = static_cast<char>(ins & 0xff);
    g_nSyscRunning = 1;
    const CommandParams params = command_params(static_cast<uint8_t>(g_cIns));
    TAVIK_DBG("tvfp_cmd cmd=0x%x p1=%d p2=%d.\n", ins, params.usesSelFid ? g_nSelFid : params.p1,
              params.p2);
    const int ret =
        sync_trans(static_cast<uint8_t>(g_cIns), params.p1, params.p2, params.payload, params.len);
    if (ret == LIBUSB_ERROR_NO_DEVICE) {
        return ret;
    }
    for (int poll = 0; poll < HANDSHAKE_POLLS; ++poll) {
        TAVIK_DBG("tvfp_cmd while.\n");
        if (g_nSyscRunning == 0) {
            break;
        }
        usleep(HANDSHAKE_POLL_US);
    }
    TAVIK_DBG("tvfp_cmd end. ret=%d\n", ret);
    return ret;
}

int sync_trans(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *payload, uint32_t len)
{
    libusb_transfer *command = libusb_alloc_transfer(0);
    TAVIK_DBG("sync_trans start ins=0x%02x p1=0x%02x p2=0x%02x len=%d.\n", ins, p1, p2,
              static_cast<int>(len));
    auto *frame = static_cast<uint8_t *>(g_malloc(FRAME_SIZE));
    build_command_frame(frame, ins, p1, p2, payload, len);
    printData(frame, FRAME_SIZE);
    int command_done = 0;
    command = send_command(command, frame, &command_done);

    int ret = handle_events_once(&command_done);
    usleep(EXCHANGE_PAUSE_US);
    TAVIK_DBG("sync_trans libusb_handle_events end. ret=%d.\n", ret);

    uint8_t reply[FRAME_SIZE];
    std::memset(reply, 0, sizeof(reply));
    int reply_done = 0;
    libusb_transfer *reply_transfer = libusb_alloc_transfer(0);
    ret = LIBUSB_ERROR_NO_MEM;
    if (reply_transfer) {
        libusb_fill_bulk_transfer(reply_transfer, gp_k47_handle, EP_REPLY_IN, reply, FRAME_SIZE,
                                  read_msg_cb, &reply_done, TRANSFER_TIMEOUT_MS);
        ret = submit(reply_transfer);
    }
    TAVIK_DBG("sync_trans libusb_submit_transfer ret=%d.\n", ret);
    if (ret < 0) {
        libusb_free_transfer(reply_transfer);
        if (ret == LIBUSB_ERROR_NO_DEVICE) {
            settle_command(command, &command_done, true);
            return LIBUSB_ERROR_NO_DEVICE;
        }
        handle_events_once(&command_done);
    } else {
        await_completion(reply_transfer, &reply_done);
    }
    usleep(EXCHANGE_PAUSE_US);
    settle_command(command, &command_done, false);
    TAVIK_DBG("sync_trans end successful.\n");
    return 0;
}

void LIBUSB_CALL fpc_cmd_send_msg_cb(libusb_transfer *transfer)
{
    TAVIK_DBG("fpc_cmd_send_msg_cb start.\n");
    TAVIK_DBG("fpc_cmd_send_msg_cb actual_length=%d length=%d.\n", transfer->actual_length,
              transfer->length);
    int *done = completion_flag(transfer);
    g_free(transfer->buffer);
    libusb_free_transfer(transfer);
    *done = 1;
    TAVIK_DBG("fpc_cmd_send_msg_cb end.\n");
}

void LIBUSB_CALL read_msg_cb(libusb_transfer *transfer)
{
    TAVIK_DBG("read_msg_cb start.\n");
    TAVIK_DBG("read_msg_cb actual_length=%d length=%d.\n", transfer->actual_length,
              transfer->length);
    decode_reply_frame(transfer->buffer, transfer->actual_length);
    g_nSyscRunning = 0;
    TAVIK_DBG("read_msg_cb g_nSyscRunning=%d.\n", g_nSyscRunning);
    int *done = completion_flag(transfer);
    libusb_free_transfer(transfer);
    *done = 1;
    TAVIK_DBG("read_msg_cb end.\n");
}
