// Enrollment: EnrollStart, EnrollStop and the service's EnrollStatus.
//
// A finger enrolled again keeps its old template until the new one is
// complete: the new one is made under the finger's pending name (or its
// stored name, when the old one has another name), then the old names are
// deleted and the pending name becomes the stored one. When the dongle has no
// room for the new template, the old one goes first, as the field does. The
// dongle's storage is never cleared, and no enrollment is refused as a
// duplicate.

#include "bus_call.h"
#include "fprint_api.h"
#include "fprint_device.h"
#include "in_turn.h"
#include "replies.h"
#include "tavik_log.h"

#include <algorithm>

namespace bridge
{
namespace
{

bool contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// Cheap synchronous checks answer at once. Polkit is asked asynchronously, and the work is then
// queued on m_jobs, behind any earlier jobs.
void FprintDevice::EnrollStart(sd_bus_message *call)
{
    const char *name = nullptr;
    if (sd_bus_message_read(call, "s", &name) < 0) {
        replyError(call, fprint::error::kInternal, "Bad arguments");
        return;
    }
    if (!claimAllows(call, ClaimNeed::ClaimedBySender)) {
        return;
    }
    const std::optional<Finger> finger = fingerFromName(name);
    // The finger name is validated before polkit is asked, so a bad name gets kInvalidFingername
    // without any authorization prompt.
    if (!finger) {
        replyError(call, fprint::error::kInvalidFingername, "Invalid finger name");
        return;
    }
    authorizeClaimer(keep(call), {fprint::action::kEnroll}, [this, finger](MessagePtr call) {
        m_jobs.push(
            [this, finger, call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref())](
                JobQueue::Done done) {
                // Repeated inside the job, because the claim or the running action may have
                // changed while polkit or earlier jobs ran.
                if (!claimAllows(call.get(), ClaimNeed::ClaimedBySender) ||
                    !actionAllowsStart(call.get())) {
                    done();
                    return;
                }
                begin(Action::Enroll);
                m_session->finger = *finger;
                // Per-run state is reset here: no early delete has been done yet, and no progress
                // has been seen.
                m_session->deletedFirst = false;
                m_session->stagesSeen = 0;
                // done is handed on, so the queue stays blocked until the service answers or the
                // start is refused.
                startEnrollment(keep(call.get()), done);
            });
    });
}

void FprintDevice::startEnrollment(MessagePtr owned, JobQueue::Done done)
{
    auto call = std::shared_ptr<sd_bus_message>(owned.release(), MessageUnref());
    // The serial is captured so that current(serial) can later tell whether the same claim still
    // stands.
    const uint64_t serial = m_session->serial;
    settlePending(m_session->user, m_session->uid,
                  [this, call, serial, done](std::optional<std::vector<std::string>> names) {
                      if (!current(serial)) {
                          replyError(call.get(), fprint::error::kClaimDevice, "The claim ended");
                          done();
                          return;
                      }
                      const auto refuse = [this, call, done](const std::string &text) {
                          // Clearing the action lets another EnrollStart follow; done releases the
                          // queue.
                          m_session->action = Action::None;
                          replyError(call.get(), fprint::error::kInternal, text);
                          done();
                      };
                      if (!names) {
                          refuse("Failed to list fingers");
                          return;
                      }
                      Session &session = *m_session;
                      const std::vector<std::string> old =
                          UserFingers(*names, session.uid).names(session.finger);
                      const std::string stored = storedName(session.finger, session.uid);
                      // A pending name still listed after settlePending means its rename did not
                      // happen, so the start is refused rather than risk overwriting that
                      // template.
                      if (contains(old, pendingName(session.finger, session.uid))) {
                          refuse("An earlier enrollment of this finger is not finished yet");
                          return;
                      }
                      session.replaced = old;
                      // If a template is already stored under the stored name, the new one goes
                      // under the pending name until it is complete. Otherwise, when the finger
                      // has no template or only one under another name, it goes straight under the
                      // stored name.
                      session.enrollName =
                          contains(old, stored) ? pendingName(session.finger, session.uid) : stored;
                      TAVIK_INF("FprintDevice::startEnrollment() user=%s name=%s replaces=%d\n",
                                session.user.c_str(), session.enrollName.c_str(),
                                static_cast<int>(old.size()));
                      enrollOnService(keep(call.get()), done);
                  });
}

void FprintDevice::settlePending(const std::string &user, uint32_t uid,
                                 std::function<void(std::optional<std::vector<std::string>>)> then)
{
    // A pending name listed means an enrollment completed whose old name was
    // not replaced yet (the dongle went, the bridge stopped): the pending
    // template is the newer one and takes the stored name now.
    m_service.listFingers(user, [this, user, uid, then = std::move(then)](
                                    std::optional<std::vector<std::string>> names) {
        // A failed listing is passed on as nullopt, and nothing is renamed.
        if (!names) {
            then(std::nullopt);
            return;
        }
        std::vector<std::pair<std::string, std::string>> renames;
        std::vector<std::string> stale;
        // Every finger is checked, not just the one being enrolled. For each pending name listed,
        // any stored name of that finger is deleted first, so the rename has a free target.
        for (int i = 0; i < kFingerCount; ++i) {
            const auto finger = static_cast<Finger>(i);
            if (contains(*names, pendingName(finger, uid))) {
                renames.emplace_back(pendingName(finger, uid), storedName(finger, uid));
                if (contains(*names, storedName(finger, uid))) {
                    stale.push_back(storedName(finger, uid));
                }
            }
        }
        if (renames.empty()) {
            then(std::move(names));
            return;
        }
        // Renames run one after another. Their results are ignored, and the final listing shows
        // what actually happened.
        deleteNames(user, stale, [this, user, renames, then]() {
            inTurn(
                renames.size(),
                [this, user, renames](size_t index, std::function<void()> next) {
                    m_service.renameFinger(user, renames[index].first, renames[index].second,
                                           [next](bool) { next(); });
                },
                [this, user, then]() { m_service.listFingers(user, then); });
        });
    });
}

// call is nullptr when enrollment restarts after makeRoom. The outcome then reaches the client
// only through EnrollStatus signals.
void FprintDevice::enrollOnService(MessagePtr owned, JobQueue::Done done)
{
    auto call = std::shared_ptr<sd_bus_message>(owned.release(), MessageUnref());
    const uint64_t serial = m_session->serial;
    // Set before the request, so statuses that arrive while it is outstanding can be held rather
    // than lost.
    m_serviceWork = ServiceWork::Enroll;
    m_service.enroll(m_session->user, m_session->enrollName, [this, call, serial, done](bool ok) {
        // If the claim ended meanwhile, the original call is answered with kClaimDevice and the
        // queue is released.
        if (!current(serial)) {
            if (call) {
                replyError(call.get(), fprint::error::kClaimDevice, "The claim ended");
            }
            done();
            return;
        }
        if (!ok) {
            m_serviceWork = ServiceWork::None;
            if (call) {
                m_session->action = Action::None;
                replyError(call.get(), fprint::error::kInternal,
                           "The fingerprint service did not answer");
            } else {
                // On a restart there is no call to answer, so a failure ends the enrollment with
                // an enroll-failed signal.
                endEnrollment("enroll-failed");
            }
            done();
            return;
        }
        // Waiting is set before announcing, so finger-needed turns true in the same
        // PropertiesChanged.
        m_session->phase = Phase::Waiting;
        if (call) {
            replyOk(call.get());
        }
        announceProperties();
        // A status held while starting is replayed now, in the Waiting phase, where
        // handleEnrollEvent acts on it.
        if (m_session->held) {
            const ServiceStatus held = *m_session->held;
            m_session->held.reset();
            handleEnrollEvent(held);
        }
        done();
    });
}

void FprintDevice::enrollStatus(const ServiceStatus &status)
{
    // Only statuses for the claimed user, during an enrollment that is starting, restarting or
    // waiting, are acted on; the rest are logged and dropped.
    if (!doing(Action::Enroll, {Phase::Starting, Phase::Restarting, Phase::Waiting}) ||
        status.id != m_session->user) {
        TAVIK_DBG("FprintDevice::enrollStatus() not for the claimer: id=%s code=%d\n",
                  status.id.c_str(), status.code);
        return;
    }
    handleEnrollEvent(status);
}

void FprintDevice::handleEnrollEvent(const ServiceStatus &status)
{
    Session &session = *m_session;
    const EnrollEvent event = enrollEventFor(status.code, status.msg);
    if (session.phase == Phase::Starting || session.phase == Phase::Restarting) {
        // Progress and completion come from the run the Enroll started, so
        // only after its answer; a refusal to start comes before it.
        if (event != EnrollEvent::Progress && event != EnrollEvent::Completed &&
            m_serviceWork == ServiceWork::Enroll) {
            // Only the latest held status is kept. Progress and Completed in these phases are
            // dropped.
            session.held = status;
        }
        return;
    }
    switch (event) {
    case EnrollEvent::Progress: {
        const std::optional<int> percent = progressPercent(status.msg);
        // A progress status without a percentage is logged and ignored, and the stage count does
        // not advance.
        if (!percent) {
            TAVIK_WRN("FprintDevice::handleEnrollEvent() progress without a percentage.\n");
            return;
        }
        ++session.stagesSeen;
        // Only the first progress status fixes the stage count, from its percentage and the count
        // the last completed enrollment saw.
        if (session.stagesSeen == 1) {
            // Before the first stage status, so the client's arithmetic holds.
            setStages(touchCountFor(*percent, m_countedStages));
        }
        // The last touch is told by the completion.
        if (session.stagesSeen < m_stages) {
            // Example: with m_stages 5, progress events 1 to 4 emit enroll-stage-passed and the
            // fifth emits nothing.
            emitToOwner("EnrollStatus", "enroll-stage-passed", false);
        }
        return;
    }
    case EnrollEvent::Completed:
        // The number of progress events seen is kept for the next enrollment's stage estimate; a
        // run with no progress leaves the old value.
        if (session.stagesSeen > 0) {
            m_countedStages = session.stagesSeen;
        }
        session.phase = Phase::Finishing;
        m_serviceWork = ServiceWork::None;
        announceProperties();
        // Finishing is queued as a job. madeTemplate is captured now, so later changes to the
        // session do not alter the names it works on.
        m_jobs.push(
            [this, made = madeTemplate()](JobQueue::Done done) { finishEnrollment(made, done); });
        return;
    case EnrollEvent::DataFull:
        // The first data-full with an old template to replace deletes that template and restarts.
        // A second data-full, or one with nothing to replace, ends the enrollment.
        if (!session.replaced.empty() && !session.deletedFirst) {
            m_serviceWork = ServiceWork::None;
            session.phase = Phase::Restarting;
            m_jobs.push([this](JobQueue::Done done) { makeRoom(done); });
            return;
        }
        endEnrollment("enroll-data-full");
        return;
    case EnrollEvent::Failed:
        endEnrollment("enroll-failed");
        return;
    case EnrollEvent::Disconnected:
        endEnrollment("enroll-disconnected");
        return;
    case EnrollEvent::Unknown:
        endEnrollment("enroll-unknown-error");
        return;
    }
}

FprintDevice::MadeTemplate FprintDevice::madeTemplate() const
{
    MadeTemplate made;
    made.serial = m_session->serial;
    made.user = m_session->user;
    made.name = m_session->enrollName;
    made.stored = storedName(m_session->finger, m_session->uid);
    // The name the new template was made under is left out. For example, old {stored} made under
    // pending gives replaced {stored}, and old {other} made under stored gives replaced {other}.
    for (const std::string &name : m_session->replaced) {
        if (name != made.name) {
            made.replaced.push_back(name);
        }
    }
    return made;
}

void FprintDevice::endEnrollment(const char *result)
{
    // The phase becomes Ended, but the action stays Enroll until EnrollStop clears it.
    m_session->phase = Phase::Ended;
    m_serviceWork = ServiceWork::None;
    emitToOwner("EnrollStatus", result, true);
    announceProperties();
}

void FprintDevice::finishEnrollment(const MadeTemplate &made, JobQueue::Done done)
{
    // The names are put right even when the claim ended meanwhile: the new
    // template exists, and the old one must not stay beside it.
    deleteNames(made.user, made.replaced, [this, made, done]() {
        // Success means the listing shows the new template under either its stored name or the
        // name it was made under.
        const auto check = [this, made, done]() {
            m_service.listFingers(
                made.user, [this, made, done](std::optional<std::vector<std::string>> names) {
                    const bool listed =
                        names && (contains(*names, made.stored) || contains(*names, made.name));
                    TAVIK_INF("FprintDevice::finishEnrollment() listed=%d\n", listed ? 1 : 0);
                    // The final signal goes only to the same claim, and only if the enrollment is
                    // still finishing.
                    if (current(made.serial) && doing(Action::Enroll, {Phase::Finishing})) {
                        endEnrollment(listed ? "enroll-completed" : "enroll-failed");
                    }
                    done();
                });
        };
        // No rename is needed when the template was made directly under the stored name.
        if (made.name == made.stored) {
            check();
            return;
        }
        m_service.renameFinger(made.user, made.name, made.stored, [check](bool) { check(); });
    });
}

void FprintDevice::makeRoom(JobQueue::Done done)
{
    // Proceeds only if the enrollment is still waiting to restart; otherwise it just releases the
    // queue.
    if (!doing(Action::Enroll, {Phase::Restarting})) {
        done();
        return;
    }
    const uint64_t serial = m_session->serial;
    const std::string user = m_session->user;
    const std::vector<std::string> replaced = m_session->replaced;
    TAVIK_INF("FprintDevice::makeRoom() the dongle is full, the old finger goes first.\n");
    deleteNames(user, replaced, [this, serial, done, user, replaced]() {
        m_service.listFingers(
            user, [this, serial, done, replaced](std::optional<std::vector<std::string>> names) {
                if (!current(serial) || !doing(Action::Enroll, {Phase::Restarting})) {
                    done();
                    return;
                }
                // The restart happens only if every old name is gone from a successful listing.
                // Any name left, or a failed listing, ends with enroll-data-full.
                const bool gone = names && std::none_of(replaced.begin(), replaced.end(),
                                                        [&names](const std::string &name) {
                                                            return contains(*names, name);
                                                        });
                if (!gone) {
                    endEnrollment("enroll-data-full");
                    done();
                    return;
                }
                m_session->replaced.clear();
                m_session->deletedFirst = true;
                // With the old templates deleted, the stored name is free, so the new template
                // goes straight under it.
                m_session->enrollName = storedName(m_session->finger, m_session->uid);
                enrollOnService(nullptr, done);
            });
    });
}

void FprintDevice::EnrollStop(sd_bus_message *call)
{
    if (!claimAllows(call, ClaimNeed::ClaimedBySender)) {
        return;
    }
    // The extra reference keeps the call alive until the queued job runs.
    m_jobs.push([this, call = std::shared_ptr<sd_bus_message>(
                           sd_bus_message_ref(call), MessageUnref())](JobQueue::Done done) {
        if (!claimAllows(call.get(), ClaimNeed::ClaimedBySender) ||
            !actionAllowsStop(call.get(), Action::Enroll)) {
            done();
            return;
        }
        const uint64_t serial = m_session->serial;
        stopServiceWork([this, call, serial, done] {
            // If the claim ended meanwhile, the session is left alone, but the caller is still
            // answered with success.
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
