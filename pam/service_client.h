#pragma once

// The module as a client of the service, for one user id:
//   ListFingers(id) to the service's name: skip when the bus refuses, the
//     service is absent and not activatable, or no finger name is listed;
//     the reply's sender is the service's current unique name (the owner);
//   subscribe to VerifyStatus from the owner and to owner changes, check the
//     owner again, then Claim(id, true);
//   each try: Verify(""), then the first VerifyStatus for this id from the
//     owner that arrives after the reply to that Verify.

#include "auth_context.h"
#include "service_names.h"
#include "target_user.h"

#include <systemd/sd-bus.h>

#include <array>

namespace vfp
{

enum class TryEnd { Match, NoMatch, NoDevice, TimedOut, Interrupted, OwnerGone, Failed };
const char *tryEndName(TryEnd end); // for the debug log

class ServiceClient
{
public:
    ServiceClient(AuthContext &auth, const TargetUser &user);
    ~ServiceClient();
    ServiceClient(const ServiceClient &) = delete;
    ServiceClient &operator=(const ServiceClient &) = delete;

    // Everything before the first try; false: skip (the reason is noted).
    bool prepare();
    // One verification, waiting up to `timeoutMs` for its result. The
    // prompt is shown once the service has accepted the request.
    TryEnd tryOnce(uint64_t timeoutMs);
    // Sent without waiting; the connection flushes it before it closes.
    void stopVerify();

private:
    struct Try {
        bool sent = false;    // Verify is on its way
        bool replied = false; // its reply arrived: results from now on are its own
        bool ended = false;
        TryEnd end = TryEnd::Failed;
    };
    // A match rule on the bus and whether the bus daemon took it.
    struct Subscription {
        ServiceClient *client = nullptr;
        sd_bus_slot *slot = nullptr;
        bool installed = false;
        bool failed = false;
    };

    bool userHasFingers();
    bool subscribe();
    bool ownerUnchanged();
    bool claim();

    template <typename... Args>
    sd_bus_message *serviceCall(const char *destination, const char *member, const char *types,
                                Args... args)
    {
        return m_auth.link.newCall(destination, kPath, kInterface, member, types, args...);
    }
    bool addMatch(Subscription &subscription, const char *rule);

    void endTry(TryEnd end);
    void onVerifyStatus(sd_bus_message *message);
    void onOwnerChanged(sd_bus_message *message);
    static int onMatchedSignal(sd_bus_message *message, void *userdata, sd_bus_error *error);
    static int onMatchInstalled(sd_bus_message *reply, void *userdata, sd_bus_error *error);
    static void onVerifyReply(void *self);

    AuthContext &m_auth;
    const TargetUser &m_user;
    std::array<char, 256> m_owner{};
    Subscription m_statusMatch;
    Subscription m_ownerMatch;
    bool m_ownerGone = false;
    Try m_try;
};

} // namespace vfp
