#include "fprint_device.h"

#include "bus_call.h"
#include "device_introspection.h"
#include "fprint_api.h"
#include "polkit_check.h"
#include "replies.h"
#include "service_names.h"
#include "tavik_log.h"
#include "user_lookup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bridge
{
namespace
{

constexpr const char *kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char *kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char *kDeviceName = "VFingerprint USB dongle (2fd0:3003)";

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

constexpr const char *kPropertyNames[] = {"name", "num-enroll-stages", "scan-type",
                                          "finger-present", "finger-needed"};

} // namespace

FprintDevice::FprintDevice(sd_bus *bus, ServiceClient &service) : m_bus(bus), m_service(service) {}

FprintDevice::~FprintDevice() = default;

void FprintDevice::setPresent(bool present)
{
    if (present == this->present()) {
        return;
    }
    if (present) {
        sd_bus_slot *slot = nullptr;
        if (sd_bus_add_object(m_bus, &slot, fprint::kDevicePath, onMessage, this) < 0) {
            TAVIK_LOG("FprintDevice::setPresent() cannot put the device on the bus.\n");
            return;
        }
        m_object.reset(slot);
        TAVIK_LOG("FprintDevice::setPresent() the device is on the bus.\n");
        return;
    }
    // The claimer hears that the reader went, instead of waiting for a finger.
    // (A start not answered yet is answered with an error instead.)
    if (doing(Action::Verify, {Phase::Waiting})) {
        finishVerification({"verify-disconnected", true});
    } else if (doing(Action::Enroll, {Phase::Waiting, Phase::Restarting})) {
        endEnrollment("enroll-disconnected");
    }
    if (m_session) {
        endSession();
    }
    m_stages = 0;
    m_countedStages = 0;
    announceProperties();
    m_object.reset();
    TAVIK_LOG("FprintDevice::setPresent() the device left the bus.\n");
}

// --- The object -------------------------------------------------------------

int FprintDevice::onMessage(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    return static_cast<FprintDevice *>(userdata)->dispatch(message);
}

// Returns 1 for a message answered here (now or later), 0 for one sd-bus
// answers (Peer, or an unknown member).
int FprintDevice::dispatch(sd_bus_message *message)
{
    if (sd_bus_message_is_method_call(message, fprint::kDeviceInterface, nullptr) > 0) {
        const char *member = sd_bus_message_get_member(message);
        for (const DeviceMethod &method : kMethods) {
            if (std::strcmp(member, method.member) != 0) {
                continue;
            }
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
        sd_bus_reply_method_return(message, "s", kDeviceIntrospection);
        return 1;
    }
    if (sd_bus_message_is_method_call(message, kPropertiesInterface, nullptr) > 0) {
        return answerProperties(message);
    }
    return 0;
}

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
    if ((!get && !getAll && !set) || sd_bus_message_read(call, "s", &interface) < 0) {
        return 0;
    }
    if (std::strcmp(interface, fprint::kDeviceInterface) != 0 && interface[0] != '\0') {
        sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface %s",
                                   interface);
        return 1;
    }
    if (set) {
        sd_bus_reply_method_errorf(call, SD_BUS_ERROR_PROPERTY_READ_ONLY,
                                   "The properties of the device are read-only");
        return 1;
    }
    sd_bus_message *reply = nullptr;
    if (sd_bus_message_new_method_return(call, &reply) < 0) {
        return 1;
    }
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
        sd_bus_message_open_container(reply, 'a', "{sv}");
        for (const char *property : kPropertyNames) {
            sd_bus_message_open_container(reply, 'e', "sv");
            sd_bus_message_append_basic(reply, 's', property);
            appendProperty(reply, property);
            sd_bus_message_close_container(reply);
        }
        sd_bus_message_close_container(reply);
    }
    sd_bus_send(nullptr, reply, nullptr);
    return 1;
}

// --- Checks -----------------------------------------------------------------

bool FprintDevice::claimAllows(sd_bus_message *call, ClaimNeed need)
{
    const std::string sender = senderOf(call);
    switch (need) {
    case ClaimNeed::Unclaimed:
        if (!m_session) {
            return true;
        }
        replyError(call, fprint::error::kAlreadyInUse, "Device was already claimed");
        return false;
    case ClaimNeed::FreeOrSender:
        if (!m_session || m_session->owner == sender) {
            return true;
        }
        replyError(call, fprint::error::kAlreadyInUse, "Device already in use by another user");
        return false;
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
    lookUpCaller(m_bus, sender,
                 [this, call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref()),
                  requested, actions,
                  then = std::move(then)](std::optional<Caller> caller) mutable {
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
                     const bool root = caller->uid == 0;
                     User user{caller->name, caller->uid, root};
                     std::vector<const char *> needed;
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
                     if (needed.empty()) {
                         withActions(std::move(owned));
                         return;
                     }
                     askPolkit(std::move(owned), root, needed, withActions);
                 });
}

void FprintDevice::authorizeClaimer(MessagePtr call, std::vector<const char *> actions,
                                    Checked then)
{
    askPolkit(std::move(call), m_session->ownerIsRoot, std::move(actions), std::move(then));
}

void FprintDevice::askPolkit(MessagePtr call, bool root, std::vector<const char *> actions,
                             Checked then)
{
    if (root) {
        then(std::move(call));
        return;
    }
    const std::string sender = senderOf(call.get());
    checkAnyAction(m_bus, sender, std::move(actions),
                   [call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref()),
                    then = std::move(then)](bool authorized, const std::string &why) {
                       if (!authorized) {
                           replyError(call.get(), fprint::error::kPermissionDenied, why);
                           return;
                       }
                       then(keep(call.get()));
                   });
}

// --- The claim ----------------------------------------------------------------

void FprintDevice::Claim(sd_bus_message *call)
{
    const char *username = nullptr;
    if (sd_bus_message_read(call, "s", &username) < 0) {
        replyError(call, fprint::error::kInternal, "Bad arguments");
        return;
    }
    if (!claimAllows(call, ClaimNeed::Unclaimed)) {
        return;
    }
    authorizeUser(
        keep(call), username, {fprint::action::kVerify, fprint::action::kEnroll},
        [this](MessagePtr call, User user) {
            m_jobs.push([this,
                         call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref()),
                         user](JobQueue::Done done) {
                if (!claimAllows(call.get(), ClaimNeed::Unclaimed)) {
                    done();
                    return;
                }
                if (!user.uid) {
                    replyError(call.get(), fprint::error::kInternal, "No such user: " + user.name);
                    done();
                    return;
                }
                if (!present()) {
                    replyError(call.get(), fprint::error::kInternal,
                               "The fingerprint reader is not plugged in");
                    done();
                    return;
                }
                const std::string owner = senderOf(call.get());
                startSession(owner, user);
                const uint64_t serial = m_session->serial;
                // The claimer may have left before the claim was
                // made; the bus daemon answers after it told so.
                confirmOnBus(owner, [this, call, serial, done](bool there) {
                    if (!there && current(serial)) {
                        endSession();
                    }
                    if (!current(serial)) {
                        replyError(call.get(), fprint::error::kInternal,
                                   "The claim ended before it was made");
                    } else {
                        replyOk(call.get());
                    }
                    done();
                });
            });
        });
}

void FprintDevice::Release(sd_bus_message *call)
{
    if (!claimAllows(call, ClaimNeed::ClaimedBySender)) {
        return;
    }
    m_jobs.push([this, call = std::shared_ptr<sd_bus_message>(
                           sd_bus_message_ref(call), MessageUnref())](JobQueue::Done done) {
        if (!claimAllows(call.get(), ClaimNeed::ClaimedBySender)) {
            done();
            return;
        }
        const uint64_t serial = m_session->serial;
        stopServiceWork([this, call, serial, done] {
            if (current(serial)) {
                endSession();
            }
            replyOk(call.get());
            done();
        });
    });
}

bool FprintDevice::doing(Action action, std::initializer_list<Phase> phases) const
{
    return m_session && m_session->action == action &&
           std::find(phases.begin(), phases.end(), m_session->phase) != phases.end();
}

void FprintDevice::begin(Action action)
{
    m_session->action = action;
    m_session->phase = Phase::Starting;
    m_session->held.reset();
}

void FprintDevice::startSession(const std::string &owner, const User &user)
{
    m_session.emplace();
    m_session->serial = m_nextSerial++;
    m_session->owner = owner;
    m_session->user = user.name;
    m_session->uid = *user.uid;
    m_session->ownerIsRoot = user.callerIsRoot;
    TAVIK_LOG("FprintDevice::startSession() owner=%s user=%s\n", owner.c_str(), user.name.c_str());
    announceProperties();
}

void FprintDevice::endSession()
{
    TAVIK_LOG("FprintDevice::endSession() owner=%s\n", m_session->owner.c_str());
    m_session.reset();
    if (m_serviceWork != ServiceWork::None) {
        m_jobs.push([this](JobQueue::Done done) { stopServiceWork(done); });
    }
    announceProperties();
}

void FprintDevice::stopServiceWork(std::function<void()> done)
{
    const ServiceWork work = m_serviceWork;
    m_serviceWork = ServiceWork::None;
    switch (work) {
    case ServiceWork::None:
        done();
        return;
    case ServiceWork::Verify:
        m_service.stopVerify([done](bool) { done(); });
        return;
    case ServiceWork::Enroll:
        m_service.stopEnroll([done](bool) { done(); });
        return;
    }
}

void FprintDevice::confirmOnBus(const std::string &name, std::function<void(bool there)> done)
{
    MessagePtr call =
        newCall(m_bus, {vfp::kBusDaemon, vfp::kBusDaemonPath, vfp::kBusDaemon, "GetNameOwner"});
    if (call && !appendStrings(call.get(), {name})) {
        call.reset();
    }
    sendCall(m_bus, std::move(call), 0,
             [done = std::move(done)](sd_bus_message *reply) { done(!failed(reply)); });
}

void FprintDevice::nameGone(const std::string &name)
{
    if (m_session && m_session->owner == name) {
        TAVIK_LOG("FprintDevice::nameGone() the claimer %s left.\n", name.c_str());
        endSession();
    }
}

void FprintDevice::serviceGone()
{
    m_serviceWork = ServiceWork::None;
    if (doing(Action::Verify, {Phase::Waiting})) {
        finishVerification({"verify-unknown-error", true});
    } else if (doing(Action::Enroll, {Phase::Waiting, Phase::Restarting})) {
        endEnrollment("enroll-unknown-error");
    }
}

void FprintDevice::shutDown(std::function<void()> done)
{
    stopServiceWork(std::move(done));
}

void FprintDevice::touch(const std::string &id, bool pressed)
{
    if (m_session && m_session->user == id) {
        m_session->fingerPresent = pressed;
        announceProperties();
    }
}

// --- Listing ----------------------------------------------------------------

void FprintDevice::ListEnrolledFingers(sd_bus_message *call)
{
    const char *username = nullptr;
    if (sd_bus_message_read(call, "s", &username) < 0) {
        replyError(call, fprint::error::kInternal, "Bad arguments");
        return;
    }
    authorizeUser(
        keep(call), username, {fprint::action::kVerify}, [this](MessagePtr call, User user) {
            m_jobs.push([this,
                         call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref()),
                         user](JobQueue::Done done) {
                // The service's listing ends a running verification: the
                // claimer's is started again right after.
                const bool resume = verificationWaiting();
                m_service.listFingers(
                    user.name, [this, call, user, resume,
                                done](std::optional<std::vector<std::string>> names) {
                        if (!names) {
                            replyError(call.get(), fprint::error::kInternal,
                                       "Failed to list fingers");
                        } else {
                            std::vector<std::string> fingers;
                            for (const Finger finger : UserFingers(*names, user.uid).enrolled()) {
                                fingers.emplace_back(fingerName(finger));
                            }
                            if (fingers.empty()) {
                                replyError(call.get(), fprint::error::kNoEnrolledPrints,
                                           "Failed to discover prints");
                            } else {
                                replyStrings(call.get(), fingers);
                            }
                        }
                        if (resume && verificationWaiting()) {
                            resumeVerification(done);
                            return;
                        }
                        done();
                    });
            });
        });
}

// --- Signals and properties -----------------------------------------------------

void FprintDevice::emitToOwner(const char *member, const char *result, bool done)
{
    if (!m_session || !present()) {
        return;
    }
    TAVIK_LOG("FprintDevice::emitToOwner() %s %s done=%d\n", member, result, done ? 1 : 0);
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
    return m_session && m_stages > 0 ? m_stages : -1;
}

bool FprintDevice::fingerPresent() const
{
    return m_session && m_session->fingerPresent;
}

bool FprintDevice::fingerNeeded() const
{
    return doing(Action::Verify, {Phase::Waiting}) || doing(Action::Enroll, {Phase::Waiting});
}

void FprintDevice::setStages(int stages)
{
    m_stages = stages;
    announceProperties();
}

void FprintDevice::announceProperties()
{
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
    if (sd_bus_message_append(signal, "s", fprint::kDeviceInterface) < 0 ||
        sd_bus_message_open_container(signal, 'a', "{sv}") < 0) {
        return;
    }
    for (const char *property : changed) {
        if (sd_bus_message_open_container(signal, 'e', "sv") < 0 ||
            sd_bus_message_append_basic(signal, 's', property) < 0 ||
            appendProperty(signal, property) < 0 || sd_bus_message_close_container(signal) < 0) {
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
