/*
 * Sends the dongle's start-up commands in a fixed order: init, reset, the optional sensor
 * information, then the enroll id table. Each result is logged with the flow's own format text. A
 * nonzero init always stops the sequence; later steps stop it only with stopAtFailure.
 */
#include "dongle_preparation.h"

#include "sensor_commands.h"
#include "tavik_log.h"
#include "usb_device.h"

#include <cstdio>

namespace
{

// One formatted write, as every log line; the text is the flow's.
void logStep(int line, const char *text, int ret)
{
    if (!text) {
        return;
    }
    // The flow's text is the format and ret its one argument; a message longer than 255 characters
    // after expansion is cut off by snprintf.
    char message[256];
    std::snprintf(message, sizeof message, text, ret);
    std::fprintf(stderr, "%stavik[%d] %s", tavik::prefix(tavik::Level::Debug), line, message);
}

} // namespace

bool prepareDongle(const PreparationTexts &texts)
{
    int ret = fp_init();
    logStep(__LINE__, texts.fpInit, ret);
    if (ret != 0) {
        return false;
    }
    ret = tvfp_reset();
    logStep(__LINE__, texts.reset, ret);
    if (ret != 0 && texts.stopAtFailure) {
        return false;
    }
    if (texts.sensorInfo) {
        ret = tvfp_get_sensor_info();
        logStep(__LINE__, texts.sensorInfo, ret);
        if (ret != 0 && texts.stopAtFailure) {
            return false;
        }
    }
    ret = tvfp_get_enroll_ids();
    logStep(__LINE__, texts.table, ret);
    return ret == 0 || !texts.stopAtFailure;
}
