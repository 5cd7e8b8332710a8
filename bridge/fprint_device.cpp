/*
 * Puts the device on the bus or takes it off, manages the claim's session, and lists fingers. A
 * bus method first checks the call synchronously, then pushes a job onto m_jobs. The job checks
 * again, because the state may have changed before it runs, and calls done() so the next job
 * starts. Each session gets a fresh serial, so callbacks that outlive it can tell, through
 * current(serial), whether it is still the same claim. m_serviceWork records what the service was
 * asked to do, so that stopServiceWork, endSession and shutDown can stop it.
 */
#include "fprint_device.h"

#include "bus_call.h"
#include "fprint_api.h"
#include "replies.h"
#include "service_names.h"
#include "tavik_log.h"

#include <algorithm>

namespace bridge
{

FprintDevice::FprintDevice(sd_bus *bus, ServiceClient &service) : m_bus(bus), m_service(service) {}

FprintDevice::~FprintDevice() = default;

void FprintDevice::setPresent(bool present)
{
    // Repeated calls with the same state do nothing.
    if (present == this->present()) {
        return;
    }
    if (present) {
        sd_bus_slot *slot = nullptr;
        // If registration fails, m_object stays empty, so present() stays false.
        if (sd_bus_add_object(m_bus, &slot, fprint::kDevicePath, onMessage, this) < 0) {
            TAVIK_ERR("FprintDevice::setPresent() cannot put the device on the bus.\n");
            return;
        }
        m_object.reset(slot);
        TAVIK_INF("FprintDevice::setPresent() the device is on the bus.\n");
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
    TAVIK_INF("FprintDevice::setPresent() the device left the bus.\n");
}

// --- The claim ----------------------------------------------------------------

void FprintDevice::Claim(sd_bus_message *call)
{
    const char *username = nullptr;
    if (sd_bus_message_read(call, "s", &username) < 0) {
        replyError(call, fprint::error::kInternal, "Bad arguments");
        return;
    }
    // A claimed device is refused here, before polkit is asked. The job checks again because
    // another claim may have been made meanwhile.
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
                // A user without a uid did not resolve, and startSession dereferences the uid.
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
                // The session starts before the claimer is confirmed, so a nameGone arriving in
                // between can end it. The serial then tells the callback what happened.
                startSession(owner, user);
                const uint64_t serial = m_session->serial;
                // The claimer may have left before the claim was
                // made; the bus daemon answers after it told so.
                confirmOnBus(owner, [this, call, serial, done](bool there) {
                    // An error from GetNameOwner ends the session if it is still current. Either
                    // way, a session that is no longer current, whether ended here or elsewhere,
                    // makes the call fail instead of succeed.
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
    // There is no polkit step, so the call is referenced directly instead of being taken from a
    // MessagePtr.
    m_jobs.push([this, call = std::shared_ptr<sd_bus_message>(
                           sd_bus_message_ref(call), MessageUnref())](JobQueue::Done done) {
        if (!claimAllows(call.get(), ClaimNeed::ClaimedBySender)) {
            done();
            return;
        }
        const uint64_t serial = m_session->serial;
        // The service work stops before the session ends. If the session changed during the stop,
        // it is left alone, but the call is still answered OK.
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
    // Serials increase from 1 and are never reused, so zero never matches a session.
    m_session.emplace();
    m_session->serial = m_nextSerial++;
    m_session->owner = owner;
    m_session->user = user.name;
    m_session->uid = *user.uid;
    m_session->ownerIsRoot = user.callerIsRoot;
    TAVIK_INF("FprintDevice::startSession() owner=%s user=%s\n", owner.c_str(), user.name.c_str());
    announceProperties();
}

void FprintDevice::endSession()
{
    TAVIK_INF("FprintDevice::endSession() owner=%s\n", m_session->owner.c_str());
    m_session.reset();
    // Stopping is queued instead of done at once, so it runs after the jobs already waiting.
    // stopServiceWork clears m_serviceWork itself.
    if (m_serviceWork != ServiceWork::None) {
        m_jobs.push([this](JobQueue::Done done) { stopServiceWork(done); });
    }
    announceProperties();
}

void FprintDevice::stopServiceWork(std::function<void()> done)
{
    const ServiceWork work = m_serviceWork;
    // The work is cleared before the service answers, so a second call meanwhile finds None and
    // just calls done(). done() runs after the service's answer, whatever its bool.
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
    // The bus daemon's GetNameOwner answers with an error when the name has no owner, which done()
    // receives as `there` being false.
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
        TAVIK_INF("FprintDevice::nameGone() the claimer %s left.\n", name.c_str());
        endSession();
    }
}

void FprintDevice::serviceGone()
{
    // The service is gone, so nothing is sent to stop it. The work is simply forgotten, and a
    // waiting claimer gets an error result.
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
    // Only a touch for the claimed user's id changes fingerPresent.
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
    // No claim is needed here, only polkit's verify action for the named user.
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
                            // Fingers come out in Finger enum order as their fixed names, so
                            // free-form names are reported under the finger they were given.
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
                        // Verification is resumed only if it was waiting before the listing and is
                        // still waiting now. resumeVerification receives done, so the job ends
                        // only after the restart.
                        if (resume && verificationWaiting()) {
                            resumeVerification(done);
                            return;
                        }
                        done();
                    });
            });
        });
}

} // namespace bridge
