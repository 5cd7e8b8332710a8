/*
 * Calls the fingerprint service's methods asynchronously and turns its signals into callbacks.
 * start() subscribes to the service's signals and asks the bus daemon for the current owner of the
 * service's name. m_owner is set from that answer, from successful replies and from ownerChanged,
 * and it decides which signals dispatch() passes on. Each method builds a call, sends it with a
 * timeout, and reports to its callback only success or the names read. The object is the match's
 * userdata and is captured by every reply callback, so it must outlive the match slot and any
 * pending call.
 */
#include "service_client.h"

#include "bus_call.h"
#include "service_names.h"
#include "tavik_log.h"

#include <cstring>

namespace bridge
{
namespace
{

// The service may hold a call while it stops a worker and prepares the
// dongle, each bounded by its own timeouts well below this.
constexpr uint64_t kServiceCallUsec = 60ull * 1000 * 1000;

// Every service method lives on the same name, object and interface, and only the member differs.
Method serviceMethod(const char *member)
{
    return {vfp::kService, vfp::kPath, vfp::kInterface, member};
}

} // namespace

ServiceClient::ServiceClient(sd_bus *bus) : m_bus(bus) {}

bool ServiceClient::start()
{
    sd_bus_slot *slot = nullptr;
    // Signals of the service's interface and object from whoever sends them;
    // dispatch() keeps those of the name's owner.
    const std::string rule =
        std::string("type='signal',path='") + vfp::kPath + "',interface='" + vfp::kInterface + "'";
    if (sd_bus_add_match(m_bus, &slot, rule.c_str(), onSignal, this) < 0) {
        TAVIK_ERR("ServiceClient::start() cannot watch the service's signals.\n");
        return false;
    }
    m_statusMatch.reset(slot);
    // Without an owner dispatch() drops every signal, so the current owner is asked for at once.
    MessagePtr getOwner =
        newCall(m_bus, {vfp::kBusDaemon, vfp::kBusDaemonPath, vfp::kBusDaemon, "GetNameOwner"});
    if (getOwner && sd_bus_message_append(getOwner.get(), "s", vfp::kService) >= 0) {
        sendCall(m_bus, std::move(getOwner), 0, [this](sd_bus_message *reply) {
            const char *owner = nullptr;
            // Keeps an owner already learned from a reply or an owner change that arrived before
            // this answer.
            if (!failed(reply) && sd_bus_message_read(reply, "s", &owner) >= 0 && owner &&
                m_owner.empty()) {
                m_owner = owner;
            }
        });
    }
    return true;
}

void ServiceClient::call(const char *member, const std::vector<std::string> &args, Done done)
{
    MessagePtr message = newCall(m_bus, serviceMethod(member));
    // A failed append leaves the message null rather than sending a partial call.
    if (message && !appendStrings(message.get(), args)) {
        message.reset();
    }
    sendCall(m_bus, std::move(message), kServiceCallUsec,
             [this, member, done = std::move(done)](sd_bus_message *reply) {
                 // Errors are only logged here, and done receives false and decides what follows.
                 if (failed(reply)) {
                     TAVIK_WRN("ServiceClient::call() %s failed: %s\n", member,
                               errorText(reply).c_str());
                 } else {
                     // A successful reply shows who serves the name, so later signals from that
                     // sender are accepted.
                     noteOwner(reply);
                 }
                 done(!failed(reply));
             });
}

void ServiceClient::listFingers(const std::string &id, Names done)
{
    MessagePtr message = newCall(m_bus, serviceMethod("ListFingers"));
    if (message && !appendStrings(message.get(), {id})) {
        message.reset();
    }
    sendCall(m_bus, std::move(message), kServiceCallUsec,
             [this, done = std::move(done)](sd_bus_message *reply) {
                 std::optional<std::vector<std::string>> names = readStrings(reply);
                 // An empty result counts as a failure: it is logged and passed on as is.
                 if (names) {
                     noteOwner(reply);
                 } else {
                     TAVIK_WRN("ServiceClient::listFingers() failed: %s\n",
                               errorText(reply).c_str());
                 }
                 done(std::move(names));
             });
}

void ServiceClient::claim(const std::string &id, Done done)
{
    MessagePtr message = newCall(m_bus, serviceMethod("Claim"));
    if (message && sd_bus_message_append(message.get(), "sb", id.c_str(), 1) < 0) {
        message.reset();
    }
    sendCall(m_bus, std::move(message), kServiceCallUsec,
             [this, done = std::move(done)](sd_bus_message *reply) {
                 if (!failed(reply)) {
                     noteOwner(reply);
                 }
                 done(!failed(reply));
             });
}

void ServiceClient::verify(Done done)
{
    // The service matches against every template the user lists, whatever
    // finger is named here.
    call("Verify", {"any"}, std::move(done));
}

void ServiceClient::stopVerify(Done done)
{
    call("StopVerify", {}, std::move(done));
}

void ServiceClient::enroll(const std::string &id, const std::string &finger, Done done)
{
    call("Enroll", {id, finger}, std::move(done));
}

void ServiceClient::stopEnroll(Done done)
{
    call("StopEnroll", {}, std::move(done));
}

void ServiceClient::deleteFinger(const std::string &id, const std::string &finger, Done done)
{
    call("DeleteFinger", {id, finger}, std::move(done));
}

void ServiceClient::deleteAllFingers(const std::string &id, Done done)
{
    call("DeleteAllFingers", {id}, std::move(done));
}

void ServiceClient::renameFinger(const std::string &id, const std::string &finger,
                                 const std::string &newName, Done done)
{
    call("RenameFinger", {id, finger, newName}, std::move(done));
}

void ServiceClient::noteOwner(sd_bus_message *reply)
{
    // A reply comes from the unique name that owned the service's name when
    // it answered; an owner change after it is announced after it.
    const std::string sender = senderOf(reply);
    if (!sender.empty()) {
        m_owner = sender;
    }
}

// The owner is replaced even when the new one is empty, so signals stop being accepted until a
// service owns the name again.
void ServiceClient::ownerChanged(const std::string &oldOwner, const std::string &newOwner)
{
    m_owner = newOwner;
    TAVIK_INF("ServiceClient::ownerChanged() old=%s new=%s\n", oldOwner.c_str(), newOwner.c_str());
    // onGone fires only when a previous owner existed, because a name that just appeared had no
    // work to lose.
    if (!oldOwner.empty() && onGone) {
        onGone();
    }
}

int ServiceClient::onSignal(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    static_cast<ServiceClient *>(userdata)->dispatch(message);
    // Returning 0 lets other matches see the same signal.
    return 0;
}

void ServiceClient::dispatch(sd_bus_message *message)
{
    const std::string sender = senderOf(message);
    const char *member = sd_bus_message_get_member(message);
    // Signals are ignored until an owner is known and whenever they come from any other sender.
    if (member == nullptr || m_owner.empty() || sender != m_owner) {
        TAVIK_DBG("ServiceClient::dispatch() ignored %s from %s.\n", member ? member : "?",
                  sender.c_str());
        return;
    }
    if (std::strcmp(member, "Touch") == 0) {
        const char *id = nullptr;
        int pressed = 0;
        if (sd_bus_message_read(message, "sb", &id, &pressed) >= 0 && onTouch) {
            onTouch(id, pressed != 0);
        }
        return;
    }
    const bool verify = std::strcmp(member, "VerifyStatus") == 0;
    if (!verify && std::strcmp(member, "EnrollStatus") != 0) {
        return;
    }
    const char *id = nullptr;
    const char *msg = nullptr;
    ServiceStatus status;
    if (sd_bus_message_read(message, "sis", &id, &status.code, &msg) < 0) {
        return;
    }
    // id and msg point into the message, and assigning them copies the text so the status outlives
    // it.
    status.id = id;
    status.msg = msg;
    // VerifyStatus goes to onVerifyStatus and EnrollStatus to onEnrollStatus, and an unset handler
    // drops the status.
    const StatusHandler &handler = verify ? onVerifyStatus : onEnrollStatus;
    if (handler) {
        handler(status);
    }
}

} // namespace bridge
