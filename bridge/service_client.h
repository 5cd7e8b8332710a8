#pragma once

// The bridge's side of com.nimbra.test.VFingerprint: its methods, called
// without waiting, and its status signals, taken only from the unique name
// that owns the service's name.

#include "sd_ptr.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bridge
{

struct ServiceStatus {
    std::string id;
    int code = 0;
    std::string msg;
};

class ServiceClient
{
public:
    using Done = std::function<void(bool ok)>;
    using Names = std::function<void(std::optional<std::vector<std::string>> names)>;
    using StatusHandler = std::function<void(const ServiceStatus &status)>;

    explicit ServiceClient(sd_bus *bus);
    ServiceClient(const ServiceClient &) = delete;
    ServiceClient &operator=(const ServiceClient &) = delete;

    // Subscribes to the status signals and learns the current owner.
    bool start();

    void listFingers(const std::string &id, Names done);
    void claim(const std::string &id, Done done);
    void verify(Done done);
    void stopVerify(Done done);
    void enroll(const std::string &id, const std::string &finger, Done done);
    void stopEnroll(Done done);
    void deleteFinger(const std::string &id, const std::string &finger, Done done);
    void deleteAllFingers(const std::string &id, Done done);
    void renameFinger(const std::string &id, const std::string &finger, const std::string &newName,
                      Done done);

    // The owner of the service's name changed (old and new unique name;
    // either may be empty).
    void ownerChanged(const std::string &oldOwner, const std::string &newOwner);

    StatusHandler onVerifyStatus;
    StatusHandler onEnrollStatus;
    std::function<void(const std::string &id, bool pressed)> onTouch;
    // The service left the bus: whatever it was doing for the bridge is gone.
    std::function<void()> onGone;

private:
    void call(const char *member, const std::vector<std::string> &args, Done done);
    void noteOwner(sd_bus_message *reply);
    static int onSignal(sd_bus_message *message, void *userdata, sd_bus_error *error);
    void dispatch(sd_bus_message *message);

    sd_bus *m_bus;
    std::string m_owner;
    SlotPtr m_statusMatch;
};

} // namespace bridge
