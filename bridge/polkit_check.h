#pragma once

// Asks the system's polkit authority whether a caller may do something: the
// caller's bus name is the subject, and polkit may ask the user (through
// their authentication agent) before it answers.

#include "sd_ptr.h"

#include <functional>
#include <string>
#include <vector>

namespace bridge
{

// `why` says what refused, for the error the client gets.
using Verdict = std::function<void(bool authorized, const std::string &why)>;

// Authorized when polkit grants the first of `actions` that it grants; the
// actions are asked one after the other.
void checkAnyAction(sd_bus *bus, const std::string &sender, std::vector<const char *> actions,
                    Verdict verdict);

} // namespace bridge
