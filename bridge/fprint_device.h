#pragma once

// The one device of net.reactivated.Fprint, backed by the fingerprint
// service. It is on the bus (/net/reactivated/Fprint/Device/0) only while the
// dongle is plugged in.
//
// Every method checks, in this order, the claim (which belongs to one bus
// connection), the user (the caller's own, or another one with the
// setusername action) and polkit; root passes polkit. What talks to the
// service then runs as a job of the device's queue. A client that leaves the
// bus loses its claim at once, and what ran for it on the service is stopped.
// The members are defined beside what they serve: the claim, its end and the
// listing in fprint_device.cpp, the checks in device_access.cpp, the bus
// face in device_interface.cpp, verification.cpp, enrollment.cpp and
// finger_deletion.cpp.

#include "finger_names.h"
#include "job_queue.h"
#include "sd_ptr.h"
#include "service_client.h"
#include "status_mapping.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace bridge
{

class FprintDevice
{
public:
    FprintDevice(sd_bus *bus, ServiceClient &service);
    ~FprintDevice();
    FprintDevice(const FprintDevice &) = delete;
    FprintDevice &operator=(const FprintDevice &) = delete;

    // Puts the object on the bus or takes it off; a claim ends with the
    // dongle, and a running verification or enrollment reports it gone.
    void setPresent(bool present);
    bool present() const { return m_object != nullptr; }

    // A connection left the bus.
    void nameGone(const std::string &name);
    // The service left the bus: what it did for the claimer is lost.
    void serviceGone();
    void verifyStatus(const ServiceStatus &status);
    void enrollStatus(const ServiceStatus &status);
    void touch(const std::string &id, bool pressed);

    // Stops what runs on the service; `done` once the service answered.
    void shutDown(std::function<void()> done);

    // The bus methods, each answering its call (now or later).
    void Claim(sd_bus_message *call);
    void Release(sd_bus_message *call);
    void VerifyStart(sd_bus_message *call);
    void VerifyStop(sd_bus_message *call);
    void EnrollStart(sd_bus_message *call);
    void EnrollStop(sd_bus_message *call);
    void ListEnrolledFingers(sd_bus_message *call);
    void DeleteEnrolledFinger(sd_bus_message *call);
    void DeleteEnrolledFingers(sd_bus_message *call);
    void DeleteEnrolledFingers2(sd_bus_message *call);

    // The properties.
    int32_t numEnrollStages() const;
    bool fingerPresent() const;
    bool fingerNeeded() const;

private:
    static int onMessage(sd_bus_message *message, void *userdata, sd_bus_error *error);
    int dispatch(sd_bus_message *message);
    int answerProperties(sd_bus_message *call) const;
    // Appends one property as a variant; -ENOENT for an unknown name.
    int appendProperty(sd_bus_message *message, const char *name) const;

    enum class ClaimNeed {
        Unclaimed,       // Claim
        ClaimedBySender, // everything but the three below
        FreeOrSender,    // the deprecated DeleteEnrolledFingers, which claims by itself
    };
    enum class Action { None, Verify, Enroll, Delete };
    // Where a verification or an enrollment stands.
    enum class Phase {
        Starting,   // prepared, and (once the service works on it) asked to start
        Waiting,    // the service answered the start: a finger is awaited
        Restarting, // an enrollment on a full dongle: the old finger goes, then a new start
        Finishing,  // an enrollment is complete; its names are being put right
        Ended,      // its final status went out; the client's Stop ends the action
    };
    // What the bridge asked the service to do and did not stop.
    enum class ServiceWork { None, Verify, Enroll };

    struct User {
        std::string name;
        std::optional<uint32_t> uid;
        bool callerIsRoot = false;
    };

    // What a claimer is doing.
    struct Session {
        uint64_t serial = 0;
        std::string owner; // the claiming connection
        std::string user;  // the id at the service
        uint32_t uid = 0;
        bool ownerIsRoot = false;
        bool fingerPresent = false;

        Action action = Action::None;
        Phase phase = Phase::Starting;     // of a verification or an enrollment
        std::optional<ServiceStatus> held; // a refusal that came before the service's answer

        std::string selectedFinger;         // verification
        Finger finger = Finger::RightIndex; // enrollment
        std::vector<std::string> replaced;  // the names the new template replaces
        std::string enrollName;             // the name it is made under
        int stagesSeen = 0;
        bool deletedFirst = false;
    };

    using Authorized = std::function<void(MessagePtr call, User user)>;
    using Checked = std::function<void(MessagePtr call)>;

    // Checks of the claim and the action; each answers the call and returns
    // false on a refusal.
    bool claimAllows(sd_bus_message *call, ClaimNeed need);
    bool actionAllowsStart(sd_bus_message *call);
    bool actionAllowsStop(sd_bus_message *call, Action action);
    // Resolves the user a call names (empty: the caller) and asks polkit for
    // setusername (another user) and one of `actions`.
    void authorizeUser(MessagePtr call, const std::string &requested,
                       std::vector<const char *> actions, Authorized then);
    // Polkit for the claimer's calls.
    void authorizeClaimer(MessagePtr call, std::vector<const char *> actions, Checked then);
    void askPolkit(MessagePtr call, bool root, std::vector<const char *> actions, Checked then);

    bool current(uint64_t serial) const { return m_session && m_session->serial == serial; }
    // The claimer's verification or enrollment, in one of `phases`.
    bool doing(Action action, std::initializer_list<Phase> phases) const;
    void begin(Action action);
    void startSession(const std::string &owner, const User &user);
    void endSession();
    void stopServiceWork(std::function<void()> done);
    void confirmOnBus(const std::string &name, std::function<void(bool there)> done);

    // Verification.
    void startVerification(MessagePtr call, JobQueue::Done done);
    void finishVerification(const FieldStatus &status);
    bool verificationWaiting() const;
    void resumeVerification(JobQueue::Done done);

    // Enrollment.
    void startEnrollment(MessagePtr call, JobQueue::Done done);
    void settlePending(const std::string &user, uint32_t uid,
                       std::function<void(std::optional<std::vector<std::string>>)> then);
    void enrollOnService(MessagePtr call, JobQueue::Done done);
    void handleEnrollEvent(const ServiceStatus &status);
    void endEnrollment(const char *result);
    // A completed template and the names it replaces.
    struct MadeTemplate {
        uint64_t serial = 0;
        std::string user;
        std::string name;   // what it was made under
        std::string stored; // what it is to be called
        std::vector<std::string> replaced;
    };
    MadeTemplate madeTemplate() const;
    void finishEnrollment(const MadeTemplate &made, JobQueue::Done done);
    void makeRoom(JobQueue::Done done);

    // Deleting.
    void deleteNames(const std::string &user, std::vector<std::string> names,
                     std::function<void()> then);
    void deleteFinger(MessagePtr call, Finger finger, JobQueue::Done done);
    void deleteAll(MessagePtr call, const User &user, JobQueue::Done done);

    // Signals to the claimer and property changes to everyone.
    void emitToOwner(const char *member, const char *result, bool done);
    void emitFingerSelected(const std::string &finger);
    void setStages(int stages);
    void announceProperties();

    sd_bus *m_bus;
    ServiceClient &m_service;
    SlotPtr m_object;
    JobQueue m_jobs;
    std::optional<Session> m_session;
    ServiceWork m_serviceWork = ServiceWork::None;
    uint64_t m_nextSerial = 1;
    // Touches per enrollment: the count announced at the last enrollment's
    // first stage, and the count that enrollment ended with; both are
    // forgotten when the dongle goes (another may come).
    int m_stages = 0;
    int m_countedStages = 0;

    struct Shown {
        int32_t stages = -1;
        bool present = false;
        bool needed = false;
    } m_shown;
};

} // namespace bridge
