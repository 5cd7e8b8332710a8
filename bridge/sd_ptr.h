/*
 * Deleters that pair each libsystemd handle type with its release call, so a unique_ptr drops the
 * bridge's reference when it goes out of scope.
 */
#pragma once

// Owning pointers for the libsystemd objects the bridge keeps.

#include <systemd/sd-bus.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>

#include <memory>

namespace bridge
{

struct BusClose {
    // Flushes queued outgoing messages before closing and dropping the connection.
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
};
struct EventUnref {
    void operator()(sd_event *event) const { sd_event_unref(event); }
};
struct SourceUnref {
    // Disables the source first, so its callback cannot run again even if another reference keeps
    // it alive.
    void operator()(sd_event_source *source) const { sd_event_source_disable_unref(source); }
};
struct MonitorUnref {
    void operator()(sd_device_monitor *monitor) const { sd_device_monitor_unref(monitor); }
};
struct EnumeratorUnref {
    void operator()(sd_device_enumerator *e) const { sd_device_enumerator_unref(e); }
};

using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using EventPtr = std::unique_ptr<sd_event, EventUnref>;
using SourcePtr = std::unique_ptr<sd_event_source, SourceUnref>;
using MonitorPtr = std::unique_ptr<sd_device_monitor, MonitorUnref>;
using EnumeratorPtr = std::unique_ptr<sd_device_enumerator, EnumeratorUnref>;

// A new reference to a message the caller keeps beyond a callback.
inline MessagePtr keep(sd_bus_message *message)
{
    // Adds a reference for the returned owner and leaves the reference of whoever passed the
    // message untouched.
    return MessagePtr(sd_bus_message_ref(message));
}

} // namespace bridge
