/*
 * Publishes the fingerprint manager object on the bus and answers its two methods from the
 * device's presence alone. start() registers kManagerVtable with this object as userdata. sd-bus
 * then routes GetDevices and GetDefaultDevice through handle<>, which casts the userdata back and
 * calls the member. The manager only reads the device it was given through a reference, so that
 * device must outlive it.
 */
#include "fprint_manager.h"

#include "fprint_api.h"
#include "fprint_device.h"
#include "replies.h"
#include "tavik_log.h"

#include <vector>

namespace bridge
{
namespace
{

// Adapts a const member to the sd-bus method callback shape. The member sends its own reply, and
// returning 1 reports the call as handled.
template <void (FprintManager::*method)(sd_bus_message *) const>
int handle(sd_bus_message *call, void *userdata, sd_bus_error *)
{
    (static_cast<const FprintManager *>(userdata)->*method)(call);
    return 1;
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("GetDevices", "", , "ao", SD_BUS_PARAM(devices),
                             handle<&FprintManager::GetDevices>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("GetDefaultDevice", "", , "o", SD_BUS_PARAM(device),
                             handle<&FprintManager::GetDefaultDevice>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

FprintManager::FprintManager(sd_bus *bus, const FprintDevice &device) : m_bus(bus), m_device(device)
{
}

bool FprintManager::start()
{
    sd_bus_slot *slot = nullptr;
    if (sd_bus_add_object_vtable(m_bus, &slot, fprint::kManagerPath, fprint::kManagerInterface,
                                 kManagerVtable, const_cast<FprintManager *>(this)) < 0) {
        TAVIK_ERR("FprintManager::start() cannot put the manager on the bus.\n");
        return false;
    }
    // Holding the slot keeps the object registered, and releasing it removes the object from the
    // bus.
    m_object.reset(slot);
    return true;
}

void FprintManager::GetDevices(sd_bus_message *call) const
{
    sd_bus_message *reply = nullptr;
    if (sd_bus_message_new_method_return(call, &reply) < 0) {
        return;
    }
    const MessagePtr owned(reply);
    // The array stays empty while no device is present, so a client gets an empty list rather than
    // an error.
    if (sd_bus_message_open_container(reply, 'a', "o") < 0 ||
        (m_device.present() && sd_bus_message_append_basic(reply, 'o', fprint::kDevicePath) < 0) ||
        sd_bus_message_close_container(reply) < 0) {
        return;
    }
    sd_bus_send(nullptr, reply, nullptr);
}

void FprintManager::GetDefaultDevice(sd_bus_message *call) const
{
    if (!m_device.present()) {
        replyError(call, fprint::error::kNoSuchDevice, "No devices available");
        return;
    }
    replyPath(call, fprint::kDevicePath);
}

} // namespace bridge
