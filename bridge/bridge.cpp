/*
 * Runs the bridge on an sd-event loop. start opens the system bus and builds the client of the
 * service, then the device and manager objects. It routes the client's status, touch and loss
 * callbacks to the device, watches NameOwnerChanged, starts udev presence tracking, and takes the
 * fprint bus name last, after everything else has started. shutDown arms a three-second timer and
 * asks the device to stop; whichever finishes first ends the loop with status 0.
 */
#include "bridge.h"

#include "fprint_api.h"
#include "service_names.h"
#include "tavik_log.h"

#include <cstring>

namespace bridge
{
namespace
{

// How long SIGTERM waits for the service to stop what runs for a client.
constexpr uint64_t kShutdownUsec = 3ull * 1000 * 1000;

// Fires when the device has not finished stopping within kShutdownUsec, and ends the loop anyway.
int endLoop(sd_event_source *source, uint64_t, void *)
{
    sd_event_exit(sd_event_source_get_event(source), 0);
    return 0;
}

} // namespace

Bridge::Bridge(sd_event *event) : m_event(event) {}

Bridge::~Bridge() = default;

bool Bridge::start()
{
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        TAVIK_ERR("Bridge::start() no system bus.\n");
        return false;
    }
    // The bus is owned from here on, so every failure path below still releases it.
    m_bus.reset(bus);
    // A lost bus connection ends the loop with status 1: the bus starts the
    // bridge again on the next call.
    if (sd_bus_attach_event(bus, m_event, SD_EVENT_PRIORITY_NORMAL) < 0 ||
        sd_bus_set_exit_on_disconnect(bus, 1) < 0) {
        TAVIK_ERR("Bridge::start() cannot attach the bus.\n");
        return false;
    }

    // The construction order matters: the device needs the service client, and the manager needs
    // the device.
    m_service = std::make_unique<ServiceClient>(bus);
    m_device = std::make_unique<FprintDevice>(bus, *m_service);
    m_manager = std::make_unique<FprintManager>(bus, *m_device);
    // These lambdas capture this. They rely on Bridge owning both the client and the device for as
    // long as callbacks can arrive.
    m_service->onVerifyStatus = [this](const ServiceStatus &s) { m_device->verifyStatus(s); };
    m_service->onEnrollStatus = [this](const ServiceStatus &s) { m_device->enrollStatus(s); };
    m_service->onTouch = [this](const std::string &id, bool pressed) {
        m_device->touch(id, pressed);
    };
    m_service->onGone = [this] { m_device->serviceGone(); };

    // Every connection that leaves: the claimer's, and the service's owner.
    sd_bus_slot *slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, vfp::kBusDaemon, vfp::kBusDaemonPath, vfp::kBusDaemon,
                            "NameOwnerChanged", onNameOwnerChanged, this) < 0) {
        TAVIK_ERR("Bridge::start() cannot watch the bus's names.\n");
        return false;
    }
    m_ownerWatch.reset(slot);
    if (!m_service->start() || !m_manager->start()) {
        return false;
    }

    m_presence = std::make_unique<DonglePresence>(
        m_event, [this](bool present) { m_device->setPresent(present); });
    if (!m_presence->start()) {
        return false;
    }

    // The name is requested only after the objects and the presence watch are in place.
    const int r = sd_bus_request_name(bus, fprint::kBusName, 0);
    if (r < 0) {
        TAVIK_ERR("Bridge::start() cannot own %s: %s\n", fprint::kBusName, std::strerror(-r));
        return false;
    }
    TAVIK_INF("Bridge::start() serving %s, dongle present=%d.\n", fprint::kBusName,
              m_presence->present() ? 1 : 0);
    return true;
}

int Bridge::onNameOwnerChanged(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    auto *self = static_cast<Bridge *>(userdata);
    const char *name = nullptr;
    const char *oldOwner = nullptr;
    const char *newOwner = nullptr;
    // A signal that cannot be read is ignored.
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) {
        return 0;
    }
    // A change of the service's owner goes to the client. A unique name (starting with ':') whose
    // new owner is empty means that connection left, and the device is told.
    if (std::strcmp(name, vfp::kService) == 0) {
        self->m_service->ownerChanged(oldOwner, newOwner);
    } else if (name[0] == ':' && newOwner[0] == '\0') {
        self->m_device->nameGone(name);
    }
    return 0;
}

void Bridge::shutDown()
{
    // Repeated calls while the timer exists do nothing.
    if (m_shutdownTimer) {
        return;
    }
    TAVIK_INF("Bridge::shutDown().\n");
    sd_event_source *timer = nullptr;
    sd_event_add_time_relative(m_event, &timer, CLOCK_MONOTONIC, kShutdownUsec, 0, endLoop,
                               nullptr);
    m_shutdownTimer.reset(timer);
    // When start failed before the device existed, there is nothing to stop, so the loop ends at
    // once.
    if (!m_device) {
        sd_event_exit(m_event, 0);
        return;
    }
    m_device->shutDown([this] { sd_event_exit(m_event, 0); });
}

} // namespace bridge
