#pragma once

// The runner's script commands, one per line:
//   tap N [NAME]   put [NAME]   lift   fail-matches K   touches N
//   template FID NAME   templates   unplug   replug   mark WORD   quit
// "mark WORD" prints "mark WORD": a reader of the output that sees it knows
// that every line written before it has been carried out (an empty template
// list prints nothing at all).

#include "simulated_dongle.h"

#include <ostream>
#include <string>

namespace dongle_sim_run
{

enum class LineResult { Done, Quit, Invalid };

// Carries out one command line on the dongle; `out` receives what the command
// prints (the template list).
LineResult applyControlLine(sim::SimulatedDongle &dongle, const std::string &line,
                            std::ostream &out);

// "FID:NAME" as given to --template.
bool addTemplateArg(sim::SimulatedDongle &dongle, const std::string &arg);

// A short name for an instruction byte, for the verbose trace.
const char *instructionName(uint8_t ins);

} // namespace dongle_sim_run
