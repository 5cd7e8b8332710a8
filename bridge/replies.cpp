/*
 * Builds and sends replies to calls on the bridge's objects. When a step fails the call simply
 * goes unanswered, and nothing is reported back to the helper's caller.
 */
#include "replies.h"

#include "sd_ptr.h"
#include "tavik_log.h"

namespace bridge
{

void replyOk(sd_bus_message *call)
{
    sd_bus_reply_method_return(call, nullptr);
}

void replyError(sd_bus_message *call, const char *name, const std::string &text)
{
    TAVIK_INF("replyError() %s to %s: %s %s\n", sd_bus_message_get_member(call),
              sd_bus_message_get_sender(call), name, text.c_str());
    // The error points at text without copying it, and the reply is made on the next line while
    // text is still alive.
    sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, text.c_str());
    sd_bus_reply_method_error(call, &error);
}

void replyStrings(sd_bus_message *call, const std::vector<std::string> &strings)
{
    sd_bus_message *reply = nullptr;
    if (sd_bus_message_new_method_return(call, &reply) < 0) {
        return;
    }
    // Frees the reply on every return, after sending too.
    const MessagePtr owned(reply);
    if (sd_bus_message_open_container(reply, 'a', "s") < 0) {
        return;
    }
    for (const std::string &s : strings) {
        if (sd_bus_message_append_basic(reply, 's', s.c_str()) < 0) {
            return;
        }
    }
    if (sd_bus_message_close_container(reply) < 0) {
        return;
    }
    sd_bus_send(nullptr, reply, nullptr);
}

void replyPath(sd_bus_message *call, const char *path)
{
    sd_bus_reply_method_return(call, "o", path);
}

} // namespace bridge
