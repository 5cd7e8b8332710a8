/*
 * Prepares and runs verifications against the fingerprint service over the module's connection.
 * prepare() lists the user's fingers to learn the service's unique name, subscribes to its
 * VerifyStatus signals and to owner changes, confirms the owner, then claims. tryOnce() then runs
 * one Verify. Signals reach the handlers through each Subscription's userdata, and the handlers
 * write m_try and m_ownerGone, which the waits read. The destructor drops both match slots.
 */
#include "service_client.h"

#include "status_codes.h"
#include "user_messages.h"

#include <cstdio>
#include <cstring>

namespace vfp
{
namespace
{

// A Verify's own reply timeout outlasts the try, so the try's deadline ends
// it first, with its message.
constexpr uint64_t kVerifyReplyGraceMs = 1000;

// Null on either side is unequal, so a message with no sender or an unread id never matches.
bool equal(const char *a, const char *b)
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

} // namespace

const char *tryEndName(TryEnd end)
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

ServiceClient::ServiceClient(AuthContext &auth, const TargetUser &user) : m_auth(auth), m_user(user)
{
    m_statusMatch.client = this;
    m_ownerMatch.client = this;
}

ServiceClient::~ServiceClient()
{
    sd_bus_slot_unref(m_statusMatch.slot);
    sd_bus_slot_unref(m_ownerMatch.slot);
}

bool ServiceClient::prepare()
{
    // Short-circuits in order: any failure skips every later step, so Claim goes out only once the
    // owner is known, subscribed to and confirmed.
    return userHasFingers() && subscribe() && ownerUnchanged() && claim();
}

// The service's name is asked for the fingers, so that a service the bus
// starts on demand is started; its unique name is taken from the reply.
bool ServiceClient::userHasFingers()
{
    PendingCall pending;
    if (!m_auth.succeeded(serviceCall(kService, "ListFingers", "s", m_user.id.data()), pending,
                          "ListFingers")) {
        return false;
    }
    sd_bus_message *reply = pending.reply();
    const char *sender = sd_bus_message_get_sender(reply);
    // Only a unique name (starting with ':') that fits m_owner with its terminator is kept;
    // snprintf returns the full length, so a result of 256 or more means the name was cut off.
    if (sender == nullptr || sender[0] != ':' ||
        std::snprintf(m_owner.data(), m_owner.size(), "%s", sender) >=
            static_cast<int>(m_owner.size())) {
        note(m_auth.pamh, m_auth.args, "skipped: the reply has no usable sender");
        return false;
    }
    bool named = false;
    // Scans until the first non-empty name; an empty array, a reply of another type, or only empty
    // names leave named false.
    if (sd_bus_message_enter_container(reply, 'a', "s") > 0) {
        const char *name = nullptr;
        while (!named && sd_bus_message_read_basic(reply, 's', &name) > 0) {
            named = name[0] != '\0';
        }
    }
    if (!named) {
        note(m_auth.pamh, m_auth.args, "skipped: no finger listed for %s", m_user.id.data());
    }
    return named;
}

bool ServiceClient::addMatch(Subscription &subscription, const char *rule)
{
    return sd_bus_add_match_async(m_auth.link.bus(), &subscription.slot, rule,
                                  &ServiceClient::onMatchedSignal, &ServiceClient::onMatchInstalled,
                                  &subscription) >= 0;
}

bool ServiceClient::subscribe()
{
    std::array<char, 512> statusRule{};
    std::array<char, 512> ownerRule{};
    std::snprintf(statusRule.data(), statusRule.size(),
                  "type='signal',sender='%s',path='%s',interface='%s',member='VerifyStatus'",
                  m_owner.data(), kPath, kInterface);
    std::snprintf(ownerRule.data(), ownerRule.size(),
                  "type='signal',sender='%s',path='%s',interface='%s',member='NameOwnerChanged',"
                  "arg0='%s'",
                  kBusDaemon, kBusDaemonPath, kBusDaemon, kService);
    if (!addMatch(m_statusMatch, statusRule.data()) || !addMatch(m_ownerMatch, ownerRule.data())) {
        note(m_auth.pamh, m_auth.args, "skipped: cannot subscribe");
        return false;
    }
    // The add-match calls are asynchronous: onMatchInstalled sets installed or failed when the bus
    // daemon answers, and the wait lasts until both rules are settled or the wait ends another
    // way.
    const auto settled = [](const Subscription &s) { return s.installed || s.failed; };
    const WaitEnd end =
        m_auth.link.waitUntil([&] { return settled(m_statusMatch) && settled(m_ownerMatch); },
                              deadlineAfterMs(kSetupMs), m_auth.watch);
    // A timeout or Ctrl-C here logs its WaitEnd; a refused rule logs Done, since the wait itself
    // ended normally.
    if (end != WaitEnd::Done || m_statusMatch.failed || m_ownerMatch.failed) {
        note(m_auth.pamh, m_auth.args, "skipped: subscription not taken (%s)", waitEndName(end));
        return false;
    }
    return true;
}

// Closes the gap between the ListFingers reply and the subscription: a
// service that restarted meanwhile has another unique name.
bool ServiceClient::ownerUnchanged()
{
    PendingCall pending;
    if (!m_auth.succeeded(m_auth.link.busDaemonCall("GetNameOwner", "s", kService), pending,
                          "GetNameOwner")) {
        return false;
    }
    const char *owner = nullptr;
    // Also fails when a NameOwnerChanged for the service arrived since the subscription went in,
    // even if GetNameOwner's answer still matches.
    if (sd_bus_message_read(pending.reply(), "s", &owner) < 0 || !equal(owner, m_owner.data()) ||
        m_ownerGone) {
        note(m_auth.pamh, m_auth.args, "skipped: the service changed owner");
        return false;
    }
    return true;
}

bool ServiceClient::claim()
{
    PendingCall pending;
    // Addressed to the unique name, so it reaches only the connection that answered ListFingers;
    // the 1 is the boolean argument.
    return m_auth.succeeded(serviceCall(m_owner.data(), "Claim", "sb", m_user.id.data(), 1),
                            pending, "Claim");
}

TryEnd ServiceClient::tryOnce(uint64_t timeoutMs)
{
    // Resetting m_try drops the previous try's end. sent is set before the call, so a NoDevice
    // status emitted before Verify's reply can still be taken.
    m_try = Try{};
    m_try.sent = true;
    PendingCall verify;
    verify.setOnReply(&ServiceClient::onVerifyReply, this);
    const uint64_t deadline = deadlineAfterMs(timeoutMs);
    const auto toTryEnd = [](WaitEnd end) {
        return end == WaitEnd::TimedOut      ? TryEnd::TimedOut
               : end == WaitEnd::Interrupted ? TryEnd::Interrupted
                                             : TryEnd::Failed;
    };
    // Verify's own reply timeout is the try's timeout plus a grace second, converted to
    // microseconds: with 30 s, (30000 + 1000) * 1000 = 31 000 000, so the try's deadline runs out
    // first. The wait also stops as soon as a signal ends the try.
    WaitEnd end = m_auth.link.callAndWait(serviceCall(m_owner.data(), "Verify", "s", ""), verify,
                                          (timeoutMs + kVerifyReplyGraceMs) * 1000, deadline,
                                          m_auth.watch, [this] { return m_try.ended; });
    if (end != WaitEnd::Done) {
        return toTryEnd(end);
    }
    // A status may end the try while Verify is still in flight, such as NoDevice before the reply;
    // that end takes precedence over the reply's outcome.
    if (m_try.ended) {
        return m_try.end;
    }
    if (verify.failed()) {
        note(m_auth.pamh, m_auth.args, "Verify failed: %s", verify.errorName());
        return TryEnd::Failed;
    }
    // The prompt appears only after Verify replied without error; the second wait keeps the same
    // deadline, so the call and the wait together stay within timeoutMs.
    tellInfo(m_auth.pamh, m_auth.args, kPlaceFinger);
    end = m_auth.link.waitUntil([this] { return m_try.ended; }, deadline, m_auth.watch);
    return end == WaitEnd::Done ? m_try.end : toTryEnd(end);
}

void ServiceClient::stopVerify()
{
    note(m_auth.pamh, m_auth.args, "stopping the verification");
    m_auth.link.send(serviceCall(m_owner.data(), "StopVerify", ""));
}

void ServiceClient::endTry(TryEnd end)
{
    // Only the first end of a try counts: a later status or owner change cannot overwrite a match
    // already recorded.
    if (!m_try.ended) {
        m_try.ended = true;
        m_try.end = end;
    }
}

void ServiceClient::onVerifyReply(void *self)
{
    static_cast<ServiceClient *>(self)->m_try.replied = true;
}

void ServiceClient::onVerifyStatus(sd_bus_message *message)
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
    // Any other code is logged, and the try keeps waiting until its deadline.
    if (code == STATUS_OK) {
        endTry(TryEnd::Match);
    } else if (code == STATUS_FAILED) {
        endTry(TryEnd::NoMatch);
    } else if (code == STATUS_NO_DEVICE) {
        endTry(TryEnd::NoDevice);
    } else {
        note(m_auth.pamh, m_auth.args, "ignored status code %d", static_cast<int>(code));
    }
}

void ServiceClient::onOwnerChanged(sd_bus_message *message)
{
    const char *name = nullptr;
    // arg0 is the name whose owner changed; any change for the service's name, including one to a
    // new owner, ends the try as OwnerGone.
    if (!equal(sd_bus_message_get_sender(message), kBusDaemon) ||
        sd_bus_message_read(message, "s", &name) < 0 || !equal(name, kService)) {
        return;
    }
    note(m_auth.pamh, m_auth.args, "the service left the bus or was replaced");
    m_ownerGone = true;
    endTry(TryEnd::OwnerGone);
}

int ServiceClient::onMatchedSignal(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    ServiceClient *client = static_cast<Subscription *>(userdata)->client;
    // One callback serves both subscriptions; the message's interface and member decide which
    // handler runs, not which slot fired.
    if (sd_bus_message_is_signal(message, kInterface, "VerifyStatus") > 0) {
        client->onVerifyStatus(message);
    } else if (sd_bus_message_is_signal(message, kBusDaemon, "NameOwnerChanged") > 0) {
        client->onOwnerChanged(message);
    }
    return 0;
}

int ServiceClient::onMatchInstalled(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *subscription = static_cast<Subscription *>(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
        subscription->failed = true;
    } else {
        subscription->installed = true;
    }
    return 0;
}

} // namespace vfp
