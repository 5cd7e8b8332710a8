#pragma once

// Method calls that do not hold the bridge up: the reply (or the error, a
// timeout included) reaches a handler once, from the event loop.

#include "sd_ptr.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bridge
{

// `reply` is the reply or error message, or nullptr when the call could not
// even be sent.
using ReplyHandler = std::function<void(sd_bus_message *reply)>;

// Sends `call` (a new method call). The handler always runs, later, exactly
// once, unless the bus connection is closed first.
void sendCall(sd_bus *bus, MessagePtr call, uint64_t timeoutUsec, ReplyHandler onReply);

// A method call to build: destination, object, interface, member.
struct Method {
    const char *destination;
    const char *path;
    const char *interface;
    const char *member;
};

MessagePtr newCall(sd_bus *bus, const Method &method);

// Appends string arguments to a call; false on failure.
bool appendStrings(sd_bus_message *call, const std::vector<std::string> &args);

bool failed(sd_bus_message *reply);
// "name: message" of an error reply, for the log.
std::string errorText(sd_bus_message *reply);
// The unique name that sent a reply or signal, or "".
std::string senderOf(sd_bus_message *message);
// An `as` argument read from a reply.
std::optional<std::vector<std::string>> readStrings(sd_bus_message *reply);

} // namespace bridge
