// The device's face on the bus: the members it dispatches, its properties
// and their changes, and the signals to the claimer.

#include "device_introspection.h"
#include "fprint_api.h"
#include "fprint_device.h"
#include "replies.h"
#include "tavik_log.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace bridge
{
namespace
{

constexpr const char *kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char *kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char *kDeviceName = "VFingerprint USB dongle (2fd0:3003)";

// The signature is the exact argument signature a call must carry, and the handler is a member
// function pointer called on this device.
struct DeviceMethod {
    const char *member;
    const char *signature;
    void (FprintDevice::*handler)(sd_bus_message *call);
};

// The methods of the interface description, each answering its call itself
// (now or later).
const DeviceMethod kMethods[] = {
    {"ListEnrolledFingers", "s", &FprintDevice::ListEnrolledFingers},
    {"DeleteEnrolledFingers", "s", &FprintDevice::DeleteEnrolledFingers},
    {"DeleteEnrolledFingers2", "", &FprintDevice::DeleteEnrolledFingers2},
    {"DeleteEnrolledFinger", "s", &FprintDevice::DeleteEnrolledFinger},
    {"Claim", "s", &FprintDevice::Claim},
    {"Release", "", &FprintDevice::Release},
    {"VerifyStart", "s", &FprintDevice::VerifyStart},
    {"VerifyStop", "", &FprintDevice::VerifyStop},
    {"EnrollStart", "s", &FprintDevice::EnrollStart},
    {"EnrollStop", "", &FprintDevice::EnrollStop},
};

// The order of GetAll's entries. Each name here has a branch in appendProperty.
constexpr const char *kPropertyNames[] = {"name", "num-enroll-stages", "scan-type",
                                          "finger-present", "finger-needed"};

} // namespace

// --- The object -------------------------------------------------------------

int FprintDevice::onMessage(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    // userdata is the FprintDevice the object was registered with; this static trampoline only
    // forwards to it.
    return static_cast<FprintDevice *>(userdata)->dispatch(message);
}

// Returns 1 for a message answered here (now or later), 0 for one sd-bus
// answers (Peer, or an unknown member).
int FprintDevice::dispatch(sd_bus_message *message)
{
    // A nullptr member matches any member of the device interface. A name not found in kMethods
    // returns 0, so sd-bus sends its own error.
    if (sd_bus_message_is_method_call(message, fprint::kDeviceInterface, nullptr) > 0) {
        const char *member = sd_bus_message_get_member(message);
        for (const DeviceMethod &method : kMethods) {
            if (std::strcmp(member, method.member) != 0) {
                continue;
            }
            // The signature is checked before the handler runs, so handlers can rely on their
            // argument types. For example, Claim without an argument gets InvalidArgs "Claim takes
            // (s)".
            if (sd_bus_message_has_signature(message, method.signature) <= 0) {
                sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "%s takes (%s)",
                                           member, method.signature);
                return 1;
            }
            (this->*method.handler)(message);
            return 1;
        }
        return 0;
    }
    if (sd_bus_message_is_method_call(message, kIntrospectable, "Introspect") > 0) {
        // Introspect always returns the same fixed XML text.
        sd_bus_reply_method_return(message, "s", kDeviceIntrospection);
        return 1;
    }
    if (sd_bus_message_is_method_call(message, kPropertiesInterface, nullptr) > 0) {
        return answerProperties(message);
    }
    return 0;
}

// Each value is wrapped in a variant. -ENOENT marks an unknown name, and answerProperties tests
// for that value only.
int FprintDevice::appendProperty(sd_bus_message *reply, const char *name) const
{
    if (std::strcmp(name, "name") == 0) {
        return sd_bus_message_append(reply, "v", "s", kDeviceName);
    }
    if (std::strcmp(name, "num-enroll-stages") == 0) {
        return sd_bus_message_append(reply, "v", "i", numEnrollStages());
    }
    if (std::strcmp(name, "scan-type") == 0) {
        return sd_bus_message_append(reply, "v", "s", fprint::kScanType);
    }
    if (std::strcmp(name, "finger-present") == 0) {
        return sd_bus_message_append(reply, "v", "b", fingerPresent() ? 1 : 0);
    }
    if (std::strcmp(name, "finger-needed") == 0) {
        return sd_bus_message_append(reply, "v", "b", fingerNeeded() ? 1 : 0);
    }
    return -ENOENT;
}

int FprintDevice::answerProperties(sd_bus_message *call) const
{
    const char *member = sd_bus_message_get_member(call);
    const char *interface = nullptr;
    const char *name = nullptr;
    const bool getAll = std::strcmp(member, "GetAll") == 0;
    const bool get = std::strcmp(member, "Get") == 0;
    const bool set = std::strcmp(member, "Set") == 0;
    // Other Properties members, or a call whose interface argument cannot be read, return 0 and
    // are left to sd-bus.
    if ((!get && !getAll && !set) || sd_bus_message_read(call, "s", &interface) < 0) {
        return 0;
    }
    // An empty interface name is accepted, so Get("", "name") behaves like Get on the device
    // interface.
    if (std::strcmp(interface, fprint::kDeviceInterface) != 0 && interface[0] != '\0') {
        sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface %s",
                                   interface);
        return 1;
    }
    // Set is refused only after the interface check, so a Set on a foreign interface gets
    // UnknownInterface rather than a read-only error.
    if (set) {
        sd_bus_reply_method_errorf(call, SD_BUS_ERROR_PROPERTY_READ_ONLY,
                                   "The properties of the device are read-only");
        return 1;
    }
    sd_bus_message *reply = nullptr;
    if (sd_bus_message_new_method_return(call, &reply) < 0) {
        return 1;
    }
    // owned unreferences the reply when the scope ends, which is after it has been sent.
    const MessagePtr owned(reply);
    if (get) {
        if (sd_bus_message_read(call, "s", &name) < 0) {
            return 1;
        }
        if (appendProperty(reply, name) == -ENOENT) {
            sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_PROPERTY, "Unknown property %s",
                                       name);
            return 1;
        }
    } else {
        // GetAll builds an a{sv} holding all five properties, in kPropertyNames order.
        sd_bus_message_open_container(reply, 'a', "{sv}");
        for (const char *property : kPropertyNames) {
            sd_bus_message_open_container(reply, 'e', "sv");
            sd_bus_message_append_basic(reply, 's', property);
            appendProperty(reply, property);
            sd_bus_message_close_container(reply);
        }
        sd_bus_message_close_container(reply);
    }
    // With a nullptr bus, sd_bus_send uses the bus the reply message belongs to.
    sd_bus_send(nullptr, reply, nullptr);
    return 1;
}

// --- Signals and properties -----------------------------------------------------

void FprintDevice::emitToOwner(const char *member, const char *result, bool done)
{
    // No signal is sent without a claim or while the dongle is absent, since there is then no
    // owner to address.
    if (!m_session || !present()) {
        return;
    }
    TAVIK_DBG("FprintDevice::emitToOwner() %s %s done=%d\n", member, result, done ? 1 : 0);
    sd_bus_message *signal = nullptr;
    if (sd_bus_message_new_signal(m_bus, &signal, fprint::kDevicePath, fprint::kDeviceInterface,
                                  member) < 0) {
        return;
    }
    const MessagePtr owned(signal);
    // Only the claimer hears how its verification or enrollment goes.
    if (sd_bus_message_set_destination(signal, m_session->owner.c_str()) < 0 ||
        sd_bus_message_append(signal, "sb", result, done ? 1 : 0) < 0) {
        return;
    }
    sd_bus_send(m_bus, signal, nullptr);
}

// Sent, like the status signals, only to the claim's owner, with the selected finger name as its
// argument.
void FprintDevice::emitFingerSelected(const std::string &finger)
{
    if (!m_session || !present()) {
        return;
    }
    sd_bus_message *signal = nullptr;
    if (sd_bus_message_new_signal(m_bus, &signal, fprint::kDevicePath, fprint::kDeviceInterface,
                                  "VerifyFingerSelected") < 0) {
        return;
    }
    const MessagePtr owned(signal);
    if (sd_bus_message_set_destination(signal, m_session->owner.c_str()) < 0 ||
        sd_bus_message_append(signal, "s", finger.c_str()) < 0) {
        return;
    }
    sd_bus_send(m_bus, signal, nullptr);
}

int32_t FprintDevice::numEnrollStages() const
{
    // The value is -1 until there is a claim and a known stage count. For example, a claim with
    // m_stages still 0 reports -1.
    return m_session && m_stages > 0 ? m_stages : -1;
}

bool FprintDevice::fingerPresent() const
{
    return m_session && m_session->fingerPresent;
}

bool FprintDevice::fingerNeeded() const
{
    // True only in the Waiting phase of a verification or an enrollment; Starting, Restarting and
    // Finishing all report false.
    return doing(Action::Verify, {Phase::Waiting}) || doing(Action::Enroll, {Phase::Waiting});
}

void FprintDevice::setStages(int stages)
{
    // Announced at once, so clients see the new num-enroll-stages before any stage signal that
    // depends on it.
    m_stages = stages;
    announceProperties();
}

void FprintDevice::announceProperties()
{
    // The current values are compared with the m_shown snapshot, and only the properties that
    // differ are sent.
    const Shown now{numEnrollStages(), fingerPresent(), fingerNeeded()};
    std::vector<const char *> changed;
    if (now.stages != m_shown.stages) {
        changed.push_back("num-enroll-stages");
    }
    if (now.present != m_shown.present) {
        changed.push_back("finger-present");
    }
    if (now.needed != m_shown.needed) {
        changed.push_back("finger-needed");
    }
    // The snapshot moves on even when nothing is sent because the dongle is absent, so such a
    // change is not announced later.
    m_shown = now;
    if (changed.empty() || !present()) {
        return;
    }
    // Built by hand: sd-bus emits changes only of properties it holds.
    sd_bus_message *signal = nullptr;
    if (sd_bus_message_new_signal(m_bus, &signal, fprint::kDevicePath, kPropertiesInterface,
                                  "PropertiesChanged") < 0) {
        return;
    }
    const MessagePtr owned(signal);
    // PropertiesChanged carries sa{sv}as: the interface, the changed values, and an empty list of
    // invalidated names.
    if (sd_bus_message_append(signal, "s", fprint::kDeviceInterface) < 0 ||
        sd_bus_message_open_container(signal, 'a', "{sv}") < 0) {
        return;
    }
    for (const char *property : changed) {
        if (sd_bus_message_open_container(signal, 'e', "sv") < 0 ||
            sd_bus_message_append_basic(signal, 's', property) < 0 ||
            appendProperty(signal, property) < 0 || sd_bus_message_close_container(signal) < 0) {
            // On any append failure the signal is dropped, while m_shown already holds the new
            // values.
            return;
        }
    }
    if (sd_bus_message_close_container(signal) < 0 ||
        sd_bus_message_append_strv(signal, nullptr) < 0) {
        return;
    }
    sd_bus_send(m_bus, signal, nullptr);
}

} // namespace bridge
