#pragma once

// Whether the dongle (USB 2fd0:3003) is plugged in, as udev tells it: the
// devices present at start, then every add and remove event. No dongle
// command is sent for this, so a client learns at once that there is no
// reader.

#include "sd_ptr.h"

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace bridge
{

// The kernel's PRODUCT value of a USB device ("2fd0/3003/100") names the dongle.
bool isDongleProduct(std::string_view product);

class DonglePresence
{
public:
    using Changed = std::function<void(bool present)>;

    DonglePresence(sd_event *event, Changed changed);
    DonglePresence(const DonglePresence &) = delete;
    DonglePresence &operator=(const DonglePresence &) = delete;

    // Starts watching, then lists the devices already there. False when udev
    // cannot be watched.
    bool start();
    bool present() const { return !m_dongles.empty(); }

private:
    static int onEvent(sd_device_monitor *monitor, sd_device *device, void *userdata);
    void handle(sd_device *device);
    void enumerate();
    void update(const std::string &syspath, bool plugged);

    sd_event *m_event;
    Changed m_changed;
    MonitorPtr m_monitor;
    std::set<std::string> m_dongles; // their sysfs paths
};

} // namespace bridge
