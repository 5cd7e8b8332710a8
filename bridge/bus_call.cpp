/*
 * Helpers for asynchronous sd-bus method calls. sendCall moves the reply handler to the heap and
 * ties it to the call's slot. The handler runs once, with the reply, or with null from a deferred
 * event source when the call could not be sent. Destroying the slot or source deletes it. The
 * remaining helpers build calls, append string arguments, classify replies and read string arrays.
 */
#include "bus_call.h"

#include <cstdlib>

namespace bridge
{
namespace
{

int dispatchReply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    (*static_cast<ReplyHandler *>(userdata))(reply);
    return 0;
}

void dropHandler(void *userdata)
{
    delete static_cast<ReplyHandler *>(userdata);
}

// Passes null as the reply. Unreferencing the source then runs its destroy callback, which deletes
// the handler.
int dispatchUnsent(sd_event_source *source, void *userdata)
{
    (*static_cast<ReplyHandler *>(userdata))(nullptr);
    sd_event_source_disable_unref(source);
    return 0;
}

// A call that never left still answers from the event loop, as a reply would.
void reportUnsent(sd_bus *bus, ReplyHandler *handler)
{
    sd_event_source *source = nullptr;
    // If no deferred source can be added, the handler is deleted without ever being called.
    if (sd_event_add_defer(sd_bus_get_event(bus), &source, dispatchUnsent, handler) < 0) {
        delete handler;
        return;
    }
    sd_event_source_set_destroy_callback(source, dropHandler);
}

} // namespace

void sendCall(sd_bus *bus, MessagePtr call, uint64_t timeoutUsec, ReplyHandler onReply)
{
    auto *handler = new ReplyHandler(std::move(onReply));
    sd_bus_slot *slot = nullptr;
    if (!call ||
        sd_bus_call_async(bus, &slot, call.get(), dispatchReply, handler, timeoutUsec) < 0) {
        reportUnsent(bus, handler);
        return;
    }
    // The bus owns the slot from now on and drops the handler with it.
    sd_bus_slot_set_destroy_callback(slot, dropHandler);
    // A floating slot is kept by the bus until the call completes. Dropping the local reference
    // does not cancel it.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

MessagePtr newCall(sd_bus *bus, const Method &method)
{
    sd_bus_message *call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, method.destination, method.path,
                                       method.interface, method.member) < 0) {
        return nullptr;
    }
    return MessagePtr(call);
}

bool appendStrings(sd_bus_message *call, const std::vector<std::string> &args)
{
    for (const std::string &arg : args) {
        if (sd_bus_message_append_basic(call, 's', arg.c_str()) < 0) {
            return false;
        }
    }
    return true;
}

bool failed(sd_bus_message *reply)
{
    // A reply that never came, given as null, counts as a failure.
    return reply == nullptr || sd_bus_message_is_method_error(reply, nullptr) > 0;
}

std::string errorText(sd_bus_message *reply)
{
    // A null reply means the call was never sent. A reply that carries no error gives an empty
    // text.
    if (reply == nullptr) {
        return "not sent";
    }
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error == nullptr) {
        return "";
    }
    return std::string(error->name ? error->name : "") + ": " +
           (error->message ? error->message : "");
}

std::string senderOf(sd_bus_message *message)
{
    const char *sender = message ? sd_bus_message_get_sender(message) : nullptr;
    return sender ? sender : "";
}

std::optional<std::vector<std::string>> readStrings(sd_bus_message *reply)
{
    char **strv = nullptr;
    // sd_bus_message_read_strv allocates the array and its strings. Each string is copied and
    // freed, then the array itself is freed.
    if (failed(reply) || sd_bus_message_read_strv(reply, &strv) < 0) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (char **s = strv; s && *s; ++s) {
        out.emplace_back(*s);
        free(*s);
    }
    free(strv);
    return out;
}

} // namespace bridge
