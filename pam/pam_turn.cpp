#include "pam_turn.h"

#include "service_names.h"
#include "user_messages.h"

namespace vfp
{
namespace
{

// RequestName's flag and replies.
constexpr uint32_t kDoNotQueue = 4;
constexpr uint32_t kPrimaryOwner = 1;
constexpr uint32_t kAlreadyOwner = 4;

} // namespace

bool takeTurn(AuthContext &auth)
{
    PendingCall pending;
    if (!auth.answered(auth.link.newCall(kBusDaemon, kBusDaemonPath, kBusDaemon, "RequestName",
                                         "su", kTurnName, kDoNotQueue),
                       pending, "the turn request")) {
        return false;
    }
    uint32_t answer = 0;
    if (pending.failed() || sd_bus_message_read(pending.reply(), "u", &answer) < 0) {
        // A bus policy without the turn: go on, as without other modules.
        note(auth.pamh, auth.args, "no turn taken: %s", pending.errorName());
        return true;
    }
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
        return true;
    }
    note(auth.pamh, auth.args, "skipped: another authentication has the turn (%u)", answer);
    tellInfo(auth.pamh, auth.args, kSensorBusy);
    return false;
}

} // namespace vfp
