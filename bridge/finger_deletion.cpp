// Deleting: DeleteEnrolledFinger, DeleteEnrolledFingers2 and the deprecated
// DeleteEnrolledFingers. The service's delete methods answer nothing about
// their outcome, so the user's fingers are listed again afterwards: a name
// still there ends the call with PrintsNotDeleted.

#include "bus_call.h"
#include "fprint_api.h"
#include "fprint_device.h"
#include "in_turn.h"
#include "replies.h"
#include "tavik_log.h"

#include <algorithm>

namespace bridge
{

void FprintDevice::deleteNames(const std::string &user, std::vector<std::string> names,
                               std::function<void()> then)
{
    // The count is read before the call because the third argument moves `names` into the step's
    // capture, and argument evaluation order is unspecified, so names.size() inside the call could
    // see an emptied vector.
    const size_t count = names.size();
    inTurn(
        count,
        [this, user, names = std::move(names)](size_t index, std::function<void()> next) {
            // The service's bool answer is ignored and the next name is always deleted, so one
            // failed delete does not stop the rest. deleteFinger judges the outcome by listing the
            // fingers again afterwards.
            m_service.deleteFinger(user, names[index], [next](bool) { next(); });
        },
        std::move(then));
}

// The checks run in this order: arguments, then the claim, then the finger name, then polkit for
// the enroll action. Only then is a job queued. Each refusal answers the call itself.
void FprintDevice::DeleteEnrolledFinger(sd_bus_message *call)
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
    if (!finger) {
        replyError(call, fprint::error::kInvalidFingername, "Invalid finger name");
        return;
    }
    authorizeClaimer(keep(call), {fprint::action::kEnroll}, [this, finger](MessagePtr call) {
        // The owned message moves into a shared_ptr released through MessageUnref, so the
        // capturing lambda stays copyable.
        m_jobs.push(
            [this, finger, call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref())](
                JobQueue::Done done) {
                // The claim and the action are checked again because the claim may have been
                // released, or another action started, while polkit and earlier jobs ran. A
                // refusal has already been answered, so only done() is called, which lets the
                // queue go on.
                if (!claimAllows(call.get(), ClaimNeed::ClaimedBySender) ||
                    !actionAllowsStart(call.get())) {
                    done();
                    return;
                }
                deleteFinger(keep(call.get()), *finger, done);
            });
    });
}

// The session is marked as deleting, and its serial, user and uid are copied because the session
// can end while the service calls are outstanding. The flow is: list the fingers, pick every name
// that stands for `finger`, delete them one by one, then list again. A name that is still there
// gives PrintsNotDeleted.
void FprintDevice::deleteFinger(MessagePtr owned, Finger finger, JobQueue::Done done)
{
    auto call = std::shared_ptr<sd_bus_message>(owned.release(), MessageUnref());
    m_session->action = Action::Delete;
    const uint64_t serial = m_session->serial;
    const std::string user = m_session->user;
    const uint32_t uid = m_session->uid;
    // The action is reset only if the same session is still current, because a newer claim must
    // not be touched. Every path answers the call exactly once and then calls done().
    const auto finish = [this, call, serial, done](const char *error, const std::string &text) {
        if (current(serial)) {
            m_session->action = Action::None;
        }
        if (error) {
            replyError(call.get(), error, text);
        } else {
            replyOk(call.get());
        }
        done();
    };
    m_service.listFingers(user, [this, user, uid, finger,
                                 finish](std::optional<std::vector<std::string>> names) {
        if (!names) {
            finish(fprint::error::kInternal, "Failed to list fingers");
            return;
        }
        // All of the finger's names go, including a pending "~" name. Free-form names count too:
        // for the file ["work"] with uid 1000, "work" takes the first free slot, RightIndex, so
        // deleting right-index-finger deletes "work".
        const std::vector<std::string> doomed = UserFingers(*names, uid).names(finger);
        if (doomed.empty()) {
            finish(fprint::error::kNoEnrolledPrints, std::string("Fingerprint for finger ") +
                                                         fingerName(finger) + " is not enrolled");
            return;
        }
        deleteNames(user, doomed, [this, user, doomed, finish]() {
            m_service.listFingers(user, [doomed,
                                         finish](std::optional<std::vector<std::string>> names) {
                // A failed second listing counts as "left" because nothing can confirm the delete.
                // The `!names ||` test also keeps the find from dereferencing an empty optional.
                const bool left =
                    !names || std::any_of(doomed.begin(), doomed.end(), [&names](const auto &n) {
                        return std::find(names->begin(), names->end(), n) != names->end();
                    });
                if (left) {
                    finish(fprint::error::kPrintsNotDeleted,
                           "The fingerprint service did not delete the finger");
                    return;
                }
                finish(nullptr, "");
            });
        });
    });
}

// The user comes from the session, so the claimer can only delete their own fingers. callerIsRoot
// is false here, and deleteAll reads only the name and the uid.
void FprintDevice::DeleteEnrolledFingers2(sd_bus_message *call)
{
    if (!claimAllows(call, ClaimNeed::ClaimedBySender)) {
        return;
    }
    authorizeClaimer(keep(call), {fprint::action::kEnroll}, [this](MessagePtr call) {
        m_jobs.push([this, call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref())](
                        JobQueue::Done done) {
            if (!claimAllows(call.get(), ClaimNeed::ClaimedBySender) ||
                !actionAllowsStart(call.get())) {
                done();
                return;
            }
            deleteAll(keep(call.get()), User{m_session->user, m_session->uid, false}, done);
        });
    });
}

// Unlike the other methods, this one runs on an unclaimed device as well as for the claimer.
// authorizeUser resolves the named user and adds the setusername check when the user is someone
// else.
void FprintDevice::DeleteEnrolledFingers(sd_bus_message *call)
{
    const char *username = nullptr;
    if (sd_bus_message_read(call, "s", &username) < 0) {
        replyError(call, fprint::error::kInternal, "Bad arguments");
        return;
    }
    if (!claimAllows(call, ClaimNeed::FreeOrSender)) {
        return;
    }
    TAVIK_DBG("FprintDevice::DeleteEnrolledFingers() deprecated; DeleteEnrolledFingers2 "
              "replaces it.\n");
    authorizeUser(
        keep(call), username, {fprint::action::kEnroll}, [this](MessagePtr call, User user) {
            m_jobs.push([this, user,
                         call = std::shared_ptr<sd_bus_message>(call.release(), MessageUnref())](
                            JobQueue::Done done) {
                // It claims by itself: the caller's own claim, or none at all.
                if (!claimAllows(call.get(), ClaimNeed::FreeOrSender) ||
                    (m_session && !actionAllowsStart(call.get()))) {
                    done();
                    return;
                }
                deleteAll(keep(call.get()), user, done);
            });
        });
}

// `serial` is empty when no session exists, which happens in the deprecated path on an unclaimed
// device. Only a current session is marked and reset. If the user's uid is unknown, names in the
// bridge's own scheme still count as fingers through the free-slot pass.
void FprintDevice::deleteAll(MessagePtr owned, const User &user, JobQueue::Done done)
{
    auto call = std::shared_ptr<sd_bus_message>(owned.release(), MessageUnref());
    const std::optional<uint64_t> serial =
        m_session ? std::optional<uint64_t>(m_session->serial) : std::nullopt;
    if (m_session) {
        m_session->action = Action::Delete;
    }
    const auto finish = [this, call, serial, done](const char *error, const std::string &text) {
        if (serial && current(*serial)) {
            m_session->action = Action::None;
        }
        if (error) {
            replyError(call.get(), error, text);
        } else {
            replyOk(call.get());
        }
        done();
    };
    m_service.listFingers(
        user.name, [this, user, finish](std::optional<std::vector<std::string>> names) {
            if (!names) {
                finish(fprint::error::kInternal, "Failed to list fingers");
                return;
            }
            // A file whose only entries are empty names also gives NoEnrolledPrints.
            if (UserFingers(*names, user.uid).enrolled().empty()) {
                finish(fprint::error::kNoEnrolledPrints, "No fingerprint enrolled");
                return;
            }
            // The bool answer is ignored. Success is judged by a fresh listing in which no name
            // may still stand for a finger.
            m_service.deleteAllFingers(user.name, [this, user, finish](bool) {
                m_service.listFingers(
                    user.name, [user, finish](std::optional<std::vector<std::string>> names) {
                        if (!names || !UserFingers(*names, user.uid).enrolled().empty()) {
                            finish(fprint::error::kPrintsNotDeleted,
                                   "The fingerprint service did not delete the fingers");
                            return;
                        }
                        finish(nullptr, "");
                    });
            });
        });
}

} // namespace bridge
