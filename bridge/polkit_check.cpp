/*
 * Asks polkit about a list of actions for one bus sender, one call at a time, and stops at the
 * first grant. checkAnyAction wraps the sender and actions in shared pointers so every reply
 * callback in the chain can hold them. checkFrom sends CheckAuthorization for the action at next,
 * then from inside the reply either grants or recurses with next + 1.
 */
#include "polkit_check.h"

#include "bus_call.h"
#include "tavik_log.h"

#include <memory>

namespace bridge
{
namespace
{

constexpr const char *kAuthority = "org.freedesktop.PolicyKit1";
constexpr const char *kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char *kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kAllowUserInteraction = 1;
// The user may be asked for a password meanwhile.
constexpr uint64_t kAuthorizationUsec = 300ull * 1000 * 1000;

// Builds the arguments in the authority's order: a system-bus-name subject holding the sender, the
// action id, an empty details dictionary, the interaction flag and an empty cancellation id. A
// failed append yields null.
MessagePtr checkAuthorization(sd_bus *bus, const std::string &sender, const char *action)
{
    MessagePtr call =
        newCall(bus, {kAuthority, kAuthorityPath, kAuthorityInterface, "CheckAuthorization"});
    if (!call ||
        sd_bus_message_append(call.get(), "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                              sender.c_str(), action, 0, kAllowUserInteraction, "") < 0) {
        return nullptr;
    }
    return call;
}

void checkFrom(sd_bus *bus, std::shared_ptr<const std::string> sender,
               std::shared_ptr<const std::vector<const char *>> actions, size_t next,
               std::string lastWhy, Verdict verdict)
{
    // Reached with empty actions or after every action was refused, and the reason is that of the
    // last refusal. For example, with {A, B} both denied the verdict is false with "Not
    // Authorized: B", and with no actions it is the initial "Not Authorized".
    if (next >= actions->size()) {
        verdict(false, lastWhy);
        return;
    }
    const char *action = (*actions)[next];
    sendCall(bus, checkAuthorization(bus, *sender, action), kAuthorizationUsec,
             [bus, sender, actions, next, action,
              verdict = std::move(verdict)](sd_bus_message *reply) mutable {
                 int authorized = 0;
                 int challenge = 0;
                 std::string why = std::string("Not Authorized: ") + action;
                 if (failed(reply)) {
                     why = "Not Authorized: " + errorText(reply);
                 } else if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
                            sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0) {
                     // An unreadable result counts as a refusal and keeps the default reason.
                     authorized = 0;
                 }
                 TAVIK_INF("checkAnyAction() sender=%s action=%s authorized=%d\n", sender->c_str(),
                           action, authorized);
                 if (authorized) {
                     verdict(true, "");
                     return;
                 }
                 checkFrom(bus, sender, actions, next + 1, why, std::move(verdict));
             });
}

} // namespace

void checkAnyAction(sd_bus *bus, const std::string &sender, std::vector<const char *> actions,
                    Verdict verdict)
{
    checkFrom(bus, std::make_shared<const std::string>(sender),
              std::make_shared<const std::vector<const char *>>(std::move(actions)), 0,
              "Not Authorized", std::move(verdict));
}

} // namespace bridge
