#pragma once

// One authentication through the service, on a connection of its own:
//   the turn on the bus: skip when another authentication through this module
//     runs (it holds the name until its connection closes);
//   ListFingers(id) to the service's name: skip when the bus refuses, the
//     service is absent and not activatable, or no finger name is listed;
//     the reply's sender is the service's current unique name (the owner);
//   subscribe to VerifyStatus from the owner and to owner changes, check the
//     owner again, then Claim(id, true);
//   each try: Verify(""), then the first VerifyStatus for this id from the
//     owner that arrives after the reply to that Verify.
// Whatever ends a try while the verification may still run (time out,
// Ctrl-C, a failed call) sends StopVerify before the connection closes.

#include "bus_link.h"
#include "interrupt_watch.h"
#include "module_args.h"
#include "target_user.h"

#include <security/pam_modules.h>
#include <systemd/sd-bus.h>

#include <array>

namespace vfp
{

class FingerSession
{
public:
    FingerSession(pam_handle_t *pamh, const ModuleArgs &args, const TargetUser &user,
                  InterruptWatch &watch);
    ~FingerSession();
    FingerSession(const FingerSession &) = delete;
    FingerSession &operator=(const FingerSession &) = delete;

    int run(); // a PAM result code

private:
    enum class TryEnd { Match, NoMatch, NoDevice, TimedOut, Interrupted, OwnerGone, Failed };
    struct Try {
        bool sent = false;    // Verify is on its way
        bool replied = false; // its reply arrived: results from now on are its own
        bool ended = false;
        TryEnd end = TryEnd::Failed;
    };

    static const char *tryEndName(TryEnd end);

    bool userHasFingers();
    bool takeTurn();
    bool subscribe();
    bool ownerUnchanged();
    bool claim();
    TryEnd tryOnce();
    void stopVerify();

    // A match rule on the bus and whether the bus daemon took it.
    struct Subscription {
        FingerSession *session = nullptr;
        sd_bus_slot *slot = nullptr;
        bool installed = false;
        bool failed = false;
    };

    sd_bus_message *serviceCall(const char *destination, const char *member);
    sd_bus_message *busDaemonCall(const char *member);
    // Waits for the reply of a call made before the prompt; false when none
    // came or it is an error.
    bool setupReply(PendingCall &pending, const char *what);
    bool addMatch(Subscription &subscription, const char *rule);

    void endTry(TryEnd end);
    void onVerifyStatus(sd_bus_message *message);
    void onOwnerChanged(sd_bus_message *message);
    static int onMatchedSignal(sd_bus_message *message, void *userdata, sd_bus_error *error);
    static int onMatchInstalled(sd_bus_message *reply, void *userdata, sd_bus_error *error);
    static void onVerifyReply(void *self);

    pam_handle_t *m_pamh;
    const ModuleArgs &m_args;
    const TargetUser &m_user;
    InterruptWatch &m_watch;
    BusLink m_link;
    std::array<char, 256> m_owner{};
    Subscription m_statusMatch;
    Subscription m_ownerMatch;
    bool m_ownerGone = false;
    Try m_try;
};

} // namespace vfp
