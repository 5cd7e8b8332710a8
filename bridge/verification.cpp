// Verification: VerifyStart, VerifyStop and the service's VerifyStatus.
//
// The service matches a touch against the templates the user's file lists,
// so every verification is one of "any" of the user's fingers; a named
// finger is taken as "any" too. A result counts only when it carries the
// claimed user's id, comes from the service's owner, and (for a match or no
// match) arrives after the service answered this verification's Verify.

#include "bus_call.h"
#include "fprint_api.h"
#include "fprint_device.h"
#include "replies.h"
#include "status_codes.h"
#include "tavik_log.h"

namespace bridge
{

void FprintDevice::VerifyStart(sd_bus_message *call)
{
    const char *finger = nullptr;
    if (sd_bus_message_read(call, "s", &finger) < 0) {
        replyError(call, fprint::error::kInternal, "Bad arguments");
        return;
    }
    if (!claimAllows(call, ClaimNeed::ClaimedBySender)) {
        return;
    }
    authorizeClaimer(keep(call), {fprint::action::kVerify}, [this](MessagePtr call) {
        m_jobs.push([this, call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref())](
                        JobQueue::Done done) {
            if (!claimAllows(call.get(), ClaimNeed::ClaimedBySender) ||
                !actionAllowsStart(call.get())) {
                done();
                return;
            }
            startVerification(keep(call.get()), done);
        });
    });
}

void FprintDevice::startVerification(MessagePtr owned, JobQueue::Done done)
{
    auto call = std::shared_ptr<sd_bus_message>(owned.release(), MessageUnref());
    Session &session = *m_session;
    const uint64_t serial = session.serial;
    begin(Action::Verify);

    const auto abandon = [this, call, serial, done](const char *error, const std::string &text) {
        if (current(serial)) {
            m_session->action = Action::None;
        }
        replyError(call.get(), current(serial) ? error : fprint::error::kClaimDevice,
                   current(serial) ? text : "The claim ended");
        announceProperties();
        done();
    };

    m_service.listFingers(session.user, [this, call, serial, done,
                                         abandon](std::optional<std::vector<std::string>> names) {
        if (!current(serial) || !names) {
            abandon(fprint::error::kInternal, "Failed to list fingers");
            return;
        }
        const std::vector<Finger> enrolled = UserFingers(*names, m_session->uid).enrolled();
        if (enrolled.empty()) {
            abandon(fprint::error::kNoEnrolledPrints, "No fingerprints enrolled");
            return;
        }
        m_session->selectedFinger = enrolled.size() == 1 ? fingerName(enrolled[0]) : kAnyFinger;
        // The service tags the results with the id claimed last.
        m_service.claim(m_session->user, [this, call, serial, done, abandon](bool ok) {
            if (!current(serial) || !ok) {
                abandon(fprint::error::kInternal, "The fingerprint service did not answer");
                return;
            }
            m_serviceWork = ServiceWork::Verify;
            m_service.verify([this, call, serial, done, abandon](bool ok) {
                if (!ok) {
                    m_serviceWork = ServiceWork::None;
                    abandon(fprint::error::kInternal, "The fingerprint service did not answer");
                    return;
                }
                if (!current(serial)) {
                    // The claim's end stops the run (a job after this one).
                    abandon(fprint::error::kClaimDevice, "The claim ended");
                    return;
                }
                m_session->phase = Phase::Waiting;
                replyOk(call.get());
                emitFingerSelected(m_session->selectedFinger);
                if (m_session->held) {
                    const ServiceStatus held = *m_session->held;
                    m_session->held.reset();
                    verifyStatus(held);
                }
                announceProperties();
                done();
            });
        });
    });
}

void FprintDevice::verifyStatus(const ServiceStatus &status)
{
    if (!doing(Action::Verify, {Phase::Starting, Phase::Waiting}) || status.id != m_session->user) {
        TAVIK_DBG("FprintDevice::verifyStatus() not for the claimer: id=%s code=%d\n",
                  status.id.c_str(), status.code);
        return;
    }
    if (m_session->phase == Phase::Starting) {
        // Before the service answered the Verify, only a refusal to start
        // belongs to it; a match or no match is an earlier run's.
        if (status.code == STATUS_NO_DEVICE && m_serviceWork == ServiceWork::Verify) {
            m_session->held = status;
        }
        return;
    }
    finishVerification(verifyStatusFor(status.code));
}

void FprintDevice::finishVerification(const FieldStatus &status)
{
    m_session->phase = Phase::Ended;
    // The service's run ended with its report; nothing is left to stop.
    m_serviceWork = ServiceWork::None;
    emitToOwner("VerifyStatus", status.result, status.done);
    announceProperties();
}

bool FprintDevice::verificationWaiting() const
{
    return doing(Action::Verify, {Phase::Waiting}) && m_serviceWork == ServiceWork::Verify;
}

void FprintDevice::resumeVerification(JobQueue::Done done)
{
    const uint64_t serial = m_session->serial;
    TAVIK_DBG("FprintDevice::resumeVerification() user=%s\n", m_session->user.c_str());
    m_service.claim(m_session->user, [this, serial, done](bool claimed) {
        if (!claimed || !verificationWaiting() || !current(serial)) {
            if (!claimed && verificationWaiting()) {
                finishVerification({"verify-unknown-error", true});
            }
            done();
            return;
        }
        m_service.verify([this, serial, done](bool ok) {
            if (!ok && current(serial) && verificationWaiting()) {
                finishVerification({"verify-unknown-error", true});
            }
            done();
        });
    });
}

void FprintDevice::VerifyStop(sd_bus_message *call)
{
    if (!claimAllows(call, ClaimNeed::ClaimedBySender)) {
        return;
    }
    m_jobs.push([this, call = std::shared_ptr<sd_bus_message>(
                           sd_bus_message_ref(call), MessageUnref())](JobQueue::Done done) {
        if (!claimAllows(call.get(), ClaimNeed::ClaimedBySender) ||
            !actionAllowsStop(call.get(), Action::Verify)) {
            done();
            return;
        }
        const uint64_t serial = m_session->serial;
        stopServiceWork([this, call, serial, done] {
            if (current(serial)) {
                m_session->action = Action::None;
                announceProperties();
            }
            replyOk(call.get());
            done();
        });
    });
}

} // namespace bridge
