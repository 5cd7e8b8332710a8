#pragma once

// Answers to a method call of the bridge's own objects.

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

namespace bridge
{

void replyOk(sd_bus_message *call);
void replyError(sd_bus_message *call, const char *name, const std::string &text);
void replyStrings(sd_bus_message *call, const std::vector<std::string> &strings);
void replyPath(sd_bus_message *call, const char *path);

} // namespace bridge
