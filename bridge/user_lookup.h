#pragma once

// Who calls: the bus tells the caller's uid, the user database its name.

#include "sd_ptr.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace bridge
{

struct Caller {
    uint32_t uid = 0;
    std::string name; // the login name, empty when the uid has no entry
};

// Asks the bus daemon for the uid of the connection `sender`.
void lookUpCaller(sd_bus *bus, const std::string &sender,
                  std::function<void(std::optional<Caller>)> done);

std::optional<std::string> loginNameOf(uint32_t uid);
std::optional<uint32_t> uidOf(const std::string &name);

} // namespace bridge
