#include "pam_turn.h"

#include "service_names.h"
#include "user_messages.h"

#include <unistd.h>

namespace vfp
{
namespace
{

// RequestName's flag and replies.
constexpr uint32_t kDoNotQueue = 4;
constexpr uint32_t kPrimaryOwner = 1;
constexpr uint32_t kAlreadyOwner = 4;

enum class Holder { Root, NotRoot, Unknown };

// The uid the bus daemon knows for the turn's owner. A holder that has left
// meanwhile is not root either.
Holder turnHolder(AuthContext &auth)
{
    PendingCall pending;
    if (!auth.answered(auth.link.busDaemonCall("GetConnectionUnixUser", "s", kTurnName), pending,
                       "the turn holder's uid")) {
        return Holder::Unknown;
    }
    uint32_t uid = 0;
    if (pending.failed() || sd_bus_message_read(pending.reply(), "u", &uid) < 0) {
        note(auth.pamh, auth.args, "the turn's holder has left: %s", pending.errorName());
        return Holder::NotRoot;
    }
    if (uid != 0) {
        note(auth.pamh, auth.args, "the turn is held by uid %u", static_cast<unsigned>(uid));
        return Holder::NotRoot;
    }
    return Holder::Root;
}

} // namespace

bool takeTurn(AuthContext &auth)
{
    PendingCall pending;
    if (!auth.answered(auth.link.busDaemonCall("RequestName", "su", kTurnName, kDoNotQueue),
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
    if (geteuid() == 0) {
        switch (turnHolder(auth)) {
        case Holder::Root:
            break;
        case Holder::NotRoot:
            note(auth.pamh, auth.args, "going on without the turn");
            return true;
        case Holder::Unknown:
            return false;
        }
    }
    note(auth.pamh, auth.args, "skipped: another authentication has the turn (%u)", answer);
    tellInfo(auth.pamh, auth.args, kSensorBusy);
    return false;
}

} // namespace vfp
