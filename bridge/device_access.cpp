// Who may call: the claim, the action under way, the user a call names and
// polkit, checked in that order.

#include "bus_call.h"
#include "fprint_api.h"
#include "fprint_device.h"
#include "polkit_check.h"
#include "replies.h"
#include "user_lookup.h"

namespace bridge
{

// --- Checks -----------------------------------------------------------------

bool FprintDevice::claimAllows(sd_bus_message *call, ClaimNeed need)
{
    // Ownership is decided by comparing the sender's unique bus name, as a string, with the owner
    // name stored in the session.
    const std::string sender = senderOf(call);
    switch (need) {
    // Unclaimed is refused whenever any session exists, even one held by this same sender.
    case ClaimNeed::Unclaimed:
        if (!m_session) {
            return true;
        }
        replyError(call, fprint::error::kAlreadyInUse, "Device was already claimed");
        return false;
    // FreeOrSender passes when nobody holds the device or when the caller is the holder.
    case ClaimNeed::FreeOrSender:
        if (!m_session || m_session->owner == sender) {
            return true;
        }
        replyError(call, fprint::error::kAlreadyInUse, "Device already in use by another user");
        return false;
    // A missing claim and a claim held by someone else get different errors, so a client can tell
    // that it must claim first.
    case ClaimNeed::ClaimedBySender:
        if (!m_session) {
            replyError(call, fprint::error::kClaimDevice, "Device was not claimed before use");
            return false;
        }
        if (m_session->owner != sender) {
            replyError(call, fprint::error::kAlreadyInUse, "Device already in use by another user");
            return false;
        }
        return true;
    }
    return false;
}

bool FprintDevice::actionAllowsStart(sd_bus_message *call)
{
    // m_session is dereferenced without a check, so the caller must already have passed
    // claimAllows with ClaimedBySender, as the enrollment job does.
    switch (m_session->action) {
    case Action::None:
        return true;
    case Action::Verify:
        replyError(call, fprint::error::kAlreadyInUse, "Verification already in progress");
        return false;
    case Action::Enroll:
        replyError(call, fprint::error::kAlreadyInUse, "Enrollment already in progress");
        return false;
    case Action::Delete:
        replyError(call, fprint::error::kAlreadyInUse, "Delete already in progress");
        return false;
    }
    return false;
}

bool FprintDevice::actionAllowsStop(sd_bus_message *call, Action action)
{
    // Succeeds only when the running action is the one being stopped. For example, EnrollStop
    // during a Verify gets kAlreadyInUse, and EnrollStop with nothing running gets
    // kNoActionInProgress with "No enrollment in progress".
    if (m_session->action == action) {
        return true;
    }
    if (m_session->action != Action::None) {
        replyError(call, fprint::error::kAlreadyInUse, "Another operation is already in progress");
        return false;
    }
    replyError(call, fprint::error::kNoActionInProgress,
               action == Action::Verify ? "No verification in progress"
                                        : "No enrollment in progress");
    return false;
}

void FprintDevice::authorizeUser(MessagePtr call, const std::string &requested,
                                 std::vector<const char *> actions, Authorized then)
{
    const std::string sender = senderOf(call.get());
    // The MessagePtr is moved into a shared_ptr because the std::function holding this lambda must
    // be copyable, and the call stays referenced until the lookup answers.
    lookUpCaller(m_bus, sender,
                 [this, call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref()),
                  requested, actions,
                  then = std::move(then)](std::optional<Caller> caller) mutable {
                     // Each refusal is answered here, so `then` runs only after every check has
                     // passed.
                     if (!caller) {
                         replyError(call.get(), fprint::error::kInternal,
                                    "Could not get connection unix user ID");
                         return;
                     }
                     if (caller->name.empty()) {
                         replyError(call.get(), fprint::error::kInternal,
                                    "Failed to get information about user UID " +
                                        std::to_string(caller->uid));
                         return;
                     }
                     // A root caller later skips polkit entirely, because askPolkit passes root
                     // straight through.
                     const bool root = caller->uid == 0;
                     User user{caller->name, caller->uid, root};
                     std::vector<const char *> needed;
                     // An empty requested name, or the caller's own name, means acting on the
                     // caller. For example, "bob" requested by "alice" gives User bob with bob's
                     // uid, while the root flag stays the caller's.
                     if (!requested.empty() && requested != caller->name) {
                         // Another user's fingers: setusername first.
                         user = User{requested, uidOf(requested), root};
                         needed.push_back(fprint::action::kSetUsername);
                     }
                     auto withActions = [this, root, actions, user, then](MessagePtr call) mutable {
                         askPolkit(std::move(call), root, actions,
                                   [user, then](MessagePtr call) { then(std::move(call), user); });
                     };
                     MessagePtr owned = keep(call.get());
                     // With no other user named, only the method's own actions are asked.
                     // Otherwise setusername is checked first, and only its success leads on to
                     // withActions.
                     if (needed.empty()) {
                         withActions(std::move(owned));
                         return;
                     }
                     askPolkit(std::move(owned), root, std::move(needed), withActions);
                 });
}

void FprintDevice::authorizeClaimer(MessagePtr call, std::vector<const char *> actions,
                                    Checked then)
{
    // Uses the root flag stored with the claim rather than one looked up for this call; callers
    // have already checked that the sender owns the claim.
    askPolkit(std::move(call), m_session->ownerIsRoot, std::move(actions), std::move(then));
}

void FprintDevice::askPolkit(MessagePtr call, bool root, std::vector<const char *> actions,
                             Checked then)
{
    // Root passes every action at once and synchronously, without any polkit query.
    if (root) {
        then(std::move(call));
        return;
    }
    const std::string sender = senderOf(call.get());
    checkAnyAction(m_bus, sender, std::move(actions),
                   [call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref()),
                    then = std::move(then)](bool authorized, const std::string &why) {
                       // A refusal answers the call with kPermissionDenied and the reason polkit
                       // gave; `then` runs only on success.
                       if (!authorized) {
                           replyError(call.get(), fprint::error::kPermissionDenied, why);
                           return;
                       }
                       then(keep(call.get()));
                   });
}

} // namespace bridge
