/*
 * Runs one fingerprint authentication over the module's own bus link. It takes the turn name, then
 * lists the user's fingers through the service's well-known name to learn its unique name. It
 * subscribes to VerifyStatus from that owner and to NameOwnerChanged, checks that the owner is
 * unchanged, claims the device, and makes up to maxTries Verify tries. Signal and reply callbacks
 * run inside the link's wait loops and only set m_try fields or m_ownerGone, which the loops'
 * predicates read. The order matters: the status rule and Claim both need the unique name.
 */
#include "finger_session.h"

#include "service_names.h"
#include "status_codes.h"
#include "user_messages.h"

#include <cstdio>
#include <cstring>

namespace vfp
{
namespace
{

// Calls before the prompt (the skip checks, the turn request, the
// subscription, Claim) get this long each, bus activation of the service
// included; the user has been told nothing yet.
constexpr uint64_t kSetupMs = 5000;
// A Verify's own reply timeout outlasts the try, so the try's deadline ends
// it first, with its message.
constexpr uint64_t kVerifyReplyGraceMs = 1000;

// RequestName's flag and replies.
constexpr uint32_t kDoNotQueue = 4;
// Either reply leaves this connection holding kTurnName; takeTurn treats any other reply as
// another authentication having the turn.
constexpr uint32_t kPrimaryOwner = 1;
constexpr uint32_t kAlreadyOwner = 4;

const char *waitEndName(WaitEnd end)
{
    switch (end) {
    case WaitEnd::Done:
        return "done";
    case WaitEnd::TimedOut:
        return "timed out";
    case WaitEnd::Interrupted:
        return "interrupted";
    case WaitEnd::Lost:
        return "connection lost";
    }
    return "?";
}

// A null on either side never compares equal, so a missing sender, path or id fails every check
// that uses this.
bool equal(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

} // namespace

const char *FingerSession::tryEndName(TryEnd end)
{
    switch (end) {
    case TryEnd::Match:
        return "match";
    case TryEnd::NoMatch:
        return "no match";
    case TryEnd::NoDevice:
        return "no dongle";
    case TryEnd::TimedOut:
        return "timed out";
    case TryEnd::Interrupted:
        return "interrupted";
    case TryEnd::OwnerGone:
        return "the service left";
    case TryEnd::Failed:
        return "a call failed";
    }
    return "?";
}

// Each subscription points back at the session so that the static callbacks, which get only the
// Subscription as userdata, can reach it.
FingerSession::FingerSession(pam_handle_t *pamh, const ModuleArgs &args, const TargetUser &user,
                             InterruptWatch &watch)
    : m_pamh(pamh), m_args(args), m_user(user), m_watch(watch)
{
    m_statusMatch.session = this;
    m_ownerMatch.session = this;
}

// Removes both matches before the members, m_link among them, are destroyed. Slots still null
// because subscribe never ran are accepted by sd_bus_slot_unref.
FingerSession::~FingerSession()
{
    sd_bus_slot_unref(m_statusMatch.slot);
    sd_bus_slot_unref(m_ownerMatch.slot);
}

// Returns PAM_AUTHINFO_UNAVAIL whenever the fingerprint could not be tried or a try was cut short,
// so the stack can go on to other modules. Only running out of tries, each ending in NoMatch,
// gives PAM_AUTH_ERR.
int FingerSession::run()
{
    if (!m_link.open()) {
        note(m_pamh, m_args, "skipped: no system bus");
        return PAM_AUTHINFO_UNAVAIL;
    }
    if (!takeTurn() || !userHasFingers() || !subscribe() || !ownerUnchanged() || !claim()) {
        return PAM_AUTHINFO_UNAVAIL;
    }
    // With maxTries 3, two NoMatch and then a Match give PAM_SUCCESS after three Verify calls, and
    // three NoMatch fall through to PAM_AUTH_ERR. With maxTries 0, no try is made and the result
    // is PAM_AUTH_ERR.
    for (unsigned attempt = 1; attempt <= m_args.maxTries; ++attempt) {
        const TryEnd end = tryOnce();
        note(m_pamh, m_args, "try %u of %u ended: %s", attempt, m_args.maxTries, tryEndName(end));
        switch (end) {
        case TryEnd::Match:
            return PAM_SUCCESS;
        case TryEnd::NoMatch:
            tellError(m_pamh, kNotRecognised);
            break;
        case TryEnd::NoDevice:
        case TryEnd::OwnerGone:
            return PAM_AUTHINFO_UNAVAIL;
        // These endings send StopVerify without waiting for a reply. The link's destructor flushes
        // it before the connection closes.
        case TryEnd::TimedOut:
            stopVerify();
            tellError(m_pamh, kTimedOut);
            return PAM_AUTHINFO_UNAVAIL;
        case TryEnd::Interrupted:
        case TryEnd::Failed:
            stopVerify();
            return PAM_AUTHINFO_UNAVAIL;
        }
    }
    return PAM_AUTH_ERR;
}

// The destination is kService or the recorded unique owner. On nullptr, m_link.call and send both
// report a failure.
sd_bus_message *FingerSession::serviceCall(const char *destination, const char *member)
{
    sd_bus_message *call = nullptr;
    if (sd_bus_message_new_method_call(m_link.bus(), &call, destination, kPath, kInterface,
                                       member) < 0) {
        return nullptr;
    }
    return call;
}

sd_bus_message *FingerSession::busDaemonCall(const char *member)
{
    sd_bus_message *call = nullptr;
    if (sd_bus_message_new_method_call(m_link.bus(), &call, kBusDaemon, kBusDaemonPath, kBusDaemon,
                                       member) < 0) {
        return nullptr;
    }
    return call;
}

// Waits for the answer to a call already sent, up to kSetupMs from now. It returns false, noted as
// a skip, on no answer or on an error reply.
bool FingerSession::setupReply(PendingCall &pending, const char *what)
{
    const WaitEnd end = m_link.waitUntil([&pending] { return pending.answered(); },
                                         deadlineAfterMs(kSetupMs), m_watch);
    if (end != WaitEnd::Done) {
        note(m_pamh, m_args, "skipped: %s got no reply (%s)", what, waitEndName(end));
        return false;
    }
    if (pending.failed()) {
        note(m_pamh, m_args, "skipped: %s failed: %s", what, pending.errorName());
        return false;
    }
    return true;
}

// The service's name is asked for the fingers, so that a service the bus
// starts on demand is started; its unique name is taken from the reply.
bool FingerSession::userHasFingers()
{
    // A failed append drops the call and leaves it null, so m_link.call fails instead of sending a
    // half-built message; the same pattern follows every call built below.
    sd_bus_message *call = serviceCall(kService, "ListFingers");
    if (call != nullptr && sd_bus_message_append(call, "s", m_user.id.data()) < 0) {
        call = sd_bus_message_unref(call);
    }
    PendingCall pending;
    if (!m_link.call(call, pending, kSetupMs * 1000) || !setupReply(pending, "ListFingers")) {
        return false;
    }
    sd_bus_message *reply = pending.reply();
    const char *sender = sd_bus_message_get_sender(reply);
    // The reply's sender becomes the unique owner. It must begin with ':' and fit m_owner whole;
    // an snprintf result of the buffer size or more means the name was cut.
    if (sender == nullptr || sender[0] != ':' ||
        std::snprintf(m_owner.data(), m_owner.size(), "%s", sender) >=
            static_cast<int>(m_owner.size())) {
        note(m_pamh, m_args, "skipped: the reply has no usable sender");
        return false;
    }
    bool named = false;
    // The user counts as having fingers when the array holds at least one non-empty name. An empty
    // array, or one with only empty names, is a skip.
    if (sd_bus_message_enter_container(reply, 'a', "s") > 0) {
        const char *name = nullptr;
        while (!named && sd_bus_message_read_basic(reply, 's', &name) > 0) {
            named = name[0] != '\0';
        }
    }
    if (!named) {
        note(m_pamh, m_args, "skipped: no finger listed for %s", m_user.id.data());
    }
    return named;
}

// Only this module takes turns. Another authentication through it holding
// the turn is left alone: asking the service anything now (even listing
// names) would end that one's verification.
bool FingerSession::takeTurn()
{
    sd_bus_message *call = busDaemonCall("RequestName");
    if (call != nullptr && sd_bus_message_append(call, "su", kTurnName, kDoNotQueue) < 0) {
        call = sd_bus_message_unref(call);
    }
    PendingCall pending;
    if (!m_link.call(call, pending, kSetupMs * 1000)) {
        return false;
    }
    const WaitEnd end = m_link.waitUntil([&pending] { return pending.answered(); },
                                         deadlineAfterMs(kSetupMs), m_watch);
    if (end != WaitEnd::Done) {
        note(m_pamh, m_args, "skipped: no reply to the turn request (%s)", waitEndName(end));
        return false;
    }
    uint32_t answer = 0;
    // An error reply or an unreadable answer does not stop the authentication: the turn is skipped
    // and the steps go on.
    if (pending.failed() || sd_bus_message_read(pending.reply(), "u", &answer) < 0) {
        // A bus policy without the turn: go on, as without other modules.
        note(m_pamh, m_args, "no turn taken: %s", pending.errorName());
        return true;
    }
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
        return true;
    }
    // Any other answer means the name is held elsewhere. The user is told the sensor is busy and
    // the module is skipped.
    note(m_pamh, m_args, "skipped: another authentication has the turn (%u)", answer);
    tellInfo(m_pamh, m_args, kSensorBusy);
    return false;
}

bool FingerSession::addMatch(Subscription &subscription, const char *rule)
{
    // Installs the match asynchronously with the subscription as userdata. onMatchInstalled then
    // marks it installed or failed, and onMatchedSignal hands its signals to the session.
    return sd_bus_add_match_async(m_link.bus(), &subscription.slot, rule,
                                  &FingerSession::onMatchedSignal, &FingerSession::onMatchInstalled,
                                  &subscription) >= 0;
}

bool FingerSession::subscribe()
{
    std::array<char, 512> statusRule{};
    std::array<char, 512> ownerRule{};
    // The status rule is bound to the unique owner, so VerifyStatus from a later instance of the
    // service is not delivered. The owner rule watches kService's ownership through the bus
    // daemon.
    std::snprintf(statusRule.data(), statusRule.size(),
                  "type='signal',sender='%s',path='%s',interface='%s',member='VerifyStatus'",
                  m_owner.data(), kPath, kInterface);
    std::snprintf(ownerRule.data(), ownerRule.size(),
                  "type='signal',sender='%s',path='%s',interface='%s',member='NameOwnerChanged',"
                  "arg0='%s'",
                  kBusDaemon, kBusDaemonPath, kBusDaemon, kService);
    if (!addMatch(m_statusMatch, statusRule.data()) || !addMatch(m_ownerMatch, ownerRule.data())) {
        note(m_pamh, m_args, "skipped: cannot subscribe");
        return false;
    }
    // Waits until each match is settled, whichever way. A failed match is treated like a timeout
    // and skips the module, since otherwise results or the service leaving could go unseen.
    const auto settled = [](const Subscription &s) { return s.installed || s.failed; };
    const WaitEnd end =
        m_link.waitUntil([&] { return settled(m_statusMatch) && settled(m_ownerMatch); },
                         deadlineAfterMs(kSetupMs), m_watch);
    if (end != WaitEnd::Done || m_statusMatch.failed || m_ownerMatch.failed) {
        note(m_pamh, m_args, "skipped: subscription not taken (%s)", waitEndName(end));
        return false;
    }
    return true;
}

// Closes the gap between the ListFingers reply and the subscription: a
// service that restarted meanwhile has another unique name.
bool FingerSession::ownerUnchanged()
{
    sd_bus_message *call = busDaemonCall("GetNameOwner");
    if (call != nullptr && sd_bus_message_append(call, "s", kService) < 0) {
        call = sd_bus_message_unref(call);
    }
    PendingCall pending;
    if (!m_link.call(call, pending, kSetupMs * 1000) || !setupReply(pending, "GetNameOwner")) {
        return false;
    }
    const char *owner = nullptr;
    // m_ownerGone also catches a NameOwnerChanged for kService that was dispatched while this
    // reply was awaited.
    if (sd_bus_message_read(pending.reply(), "s", &owner) < 0 || !equal(owner, m_owner.data()) ||
        m_ownerGone) {
        note(m_pamh, m_args, "skipped: the service changed owner");
        return false;
    }
    return true;
}

bool FingerSession::claim()
{
    sd_bus_message *call = serviceCall(m_owner.data(), "Claim");
    // Claim goes to the unique owner, so a service that was replaced is never claimed under the
    // old check.
    if (call != nullptr && sd_bus_message_append(call, "sb", m_user.id.data(), 1) < 0) {
        call = sd_bus_message_unref(call);
    }
    PendingCall pending;
    return m_link.call(call, pending, kSetupMs * 1000) && setupReply(pending, "Claim");
}

FingerSession::TryEnd FingerSession::tryOnce()
{
    // Clears the per-try flags, so an ending or reply recorded during an earlier try cannot end
    // this one.
    m_try = Try{};
    const uint64_t timeoutMs = m_args.timeoutSeconds * 1000ull;
    PendingCall verify;
    verify.setOnReply(&FingerSession::onVerifyReply, this);
    sd_bus_message *call = serviceCall(m_owner.data(), "Verify");
    if (call != nullptr && sd_bus_message_append(call, "s", "") < 0) {
        call = sd_bus_message_unref(call);
    }
    // The reply timeout is the try's length plus kVerifyReplyGraceMs. With a 30 s try, sd-bus
    // would time the reply out at 31 s, after the 30 s deadline has already ended the wait.
    if (!m_link.call(call, verify, (timeoutMs + kVerifyReplyGraceMs) * 1000)) {
        return TryEnd::Failed;
    }
    m_try.sent = true;
    const uint64_t deadline = deadlineAfterMs(timeoutMs);

    const auto toTryEnd = [](WaitEnd end) {
        return end == WaitEnd::TimedOut      ? TryEnd::TimedOut
               : end == WaitEnd::Interrupted ? TryEnd::Interrupted
                                             : TryEnd::Failed;
    };
    // In the first phase the loop waits until Verify is answered or a signal ends the try. Only
    // after that is the user asked to place a finger.
    WaitEnd end =
        m_link.waitUntil([this] { return m_try.replied || m_try.ended; }, deadline, m_watch);
    if (end != WaitEnd::Done) {
        return toTryEnd(end);
    }
    if (m_try.ended) {
        return m_try.end;
    }
    // An error reply, a local reply timeout included, fails the try without waiting for any
    // status.
    if (verify.failed()) {
        note(m_pamh, m_args, "Verify failed: %s", verify.errorName());
        return TryEnd::Failed;
    }
    tellInfo(m_pamh, m_args, kPlaceFinger);
    // The second phase keeps the same deadline, so the whole try, the reply included, lasts at
    // most timeoutSeconds.
    end = m_link.waitUntil([this] { return m_try.ended; }, deadline, m_watch);
    return end == WaitEnd::Done ? m_try.end : toTryEnd(end);
}

void FingerSession::stopVerify()
{
    note(m_pamh, m_args, "stopping the verification");
    m_link.send(serviceCall(m_owner.data(), "StopVerify"));
}

void FingerSession::endTry(TryEnd end)
{
    // Only the first ending counts, so a status that arrives after NoDevice or OwnerGone cannot
    // change the result.
    if (!m_try.ended) {
        m_try.ended = true;
        m_try.end = end;
    }
}

void FingerSession::onVerifyReply(void *self)
{
    auto *session = static_cast<FingerSession *>(self);
    // Only sets a flag. tryOnce reads the reply itself from its PendingCall once the wait returns.
    session->m_try.replied = true;
}

void FingerSession::onVerifyStatus(sd_bus_message *message)
{
    const char *id = nullptr;
    int32_t code = -1;
    const char *text = nullptr;
    // The bus filters by the match rule; the sender is checked here again,
    // and the id, since the service reports for whoever claimed it last.
    if (!equal(sd_bus_message_get_sender(message), m_owner.data()) ||
        !equal(sd_bus_message_get_path(message), kPath) ||
        sd_bus_message_read(message, "sis", &id, &code, &text) < 0 ||
        !equal(id, m_user.id.data()) || !m_try.sent || m_try.ended) {
        return;
    }
    if (!m_try.replied) {
        // Before the reply, results belong to older runs; only "no dongle"
        // counts, since Verify itself reports it before replying and it can
        // only end the attempt.
        if (code == STATUS_NO_DEVICE) {
            endTry(TryEnd::NoDevice);
        }
        return;
    }
    // After the reply, STATUS_OK is a match and STATUS_FAILED is a rejected finger that costs a
    // try. Other codes are only logged, and the wait goes on.
    if (code == STATUS_OK) {
        endTry(TryEnd::Match);
    } else if (code == STATUS_FAILED) {
        endTry(TryEnd::NoMatch);
    } else if (code == STATUS_NO_DEVICE) {
        endTry(TryEnd::NoDevice);
    } else {
        note(m_pamh, m_args, "ignored status code %d", static_cast<int>(code));
    }
}

void FingerSession::onOwnerChanged(sd_bus_message *message)
{
    const char *name = nullptr;
    // Any NameOwnerChanged for kService counts, whether the name was lost or moved to another
    // connection, since only the first argument is checked.
    if (!equal(sd_bus_message_get_sender(message), kBusDaemon) ||
        sd_bus_message_read(message, "s", &name) < 0 || !equal(name, kService)) {
        return;
    }
    note(m_pamh, m_args, "the service left the bus or was replaced");
    m_ownerGone = true;
    endTry(TryEnd::OwnerGone);
}

int FingerSession::onMatchedSignal(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    // Both subscriptions share this callback. The member of the signal tells the two apart, and
    // the session comes from the Subscription passed as userdata.
    FingerSession *session = static_cast<Subscription *>(userdata)->session;
    if (sd_bus_message_is_signal(message, kInterface, "VerifyStatus") > 0) {
        session->onVerifyStatus(message);
    } else if (sd_bus_message_is_signal(message, kBusDaemon, "NameOwnerChanged") > 0) {
        session->onOwnerChanged(message);
    }
    return 0;
}

int FingerSession::onMatchInstalled(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *subscription = static_cast<Subscription *>(userdata);
    // An error reply to the asynchronous AddMatch marks the subscription failed. subscribe() waits
    // until one of the two flags is set.
    if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
        subscription->failed = true;
    } else {
        subscription->installed = true;
    }
    return 0;
}

} // namespace vfp
