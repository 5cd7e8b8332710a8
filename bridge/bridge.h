#pragma once

// The bridge as one program: its bus connection, the service it stands for,
// the dongle's presence and the two objects of net.reactivated.Fprint.

#include "dongle_presence.h"
#include "fprint_device.h"
#include "fprint_manager.h"
#include "sd_ptr.h"
#include "service_client.h"

#include <memory>

namespace bridge
{

class Bridge
{
public:
    explicit Bridge(sd_event *event);
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // Connects, puts the objects on the bus, watches udev and takes the
    // name. False when any of it failed.
    bool start();
    // Stops what runs on the service, then ends the event loop with status 0.
    void shutDown();

private:
    static int onNameOwnerChanged(sd_bus_message *message, void *userdata, sd_bus_error *error);

    sd_event *m_event;
    BusPtr m_bus; // first: closed after everything that holds a slot on it
    std::unique_ptr<ServiceClient> m_service;
    std::unique_ptr<FprintDevice> m_device;
    std::unique_ptr<FprintManager> m_manager;
    std::unique_ptr<DonglePresence> m_presence;
    SlotPtr m_ownerWatch;
    SourcePtr m_shutdownTimer;
};

} // namespace bridge
