/*
 * Tracks whether any USB device with vendor 2fd0 and product 3003 is attached, by keeping the set
 * of such devices' sysfs paths. start attaches a udev monitor for usb_device events to the event
 * loop and then enumerates the usb devices already present. Monitor events go through onEvent and
 * handle, and both they and enumerate feed update, the only place the set changes. A path reported
 * by both the monitor and the enumeration is stored once. The Changed callback fires only when the
 * set turns from empty to non-empty or back.
 */
#include "dongle_presence.h"

#include "tavik_log.h"

#include <cstdlib>

namespace bridge
{
namespace
{

// Compared after hexadecimal parsing, so "2fd0" and "2FD0" both match.
constexpr unsigned long kVendor = 0x2FD0;
constexpr unsigned long kProduct = 0x3003;

bool productOf(sd_device *device, std::string &out)
{
    const char *product = nullptr;
    if (sd_device_get_property_value(device, "PRODUCT", &product) < 0 || product == nullptr) {
        return false;
    }
    out = product;
    return true;
}

std::string syspathOf(sd_device *device)
{
    const char *syspath = nullptr;
    return sd_device_get_syspath(device, &syspath) >= 0 && syspath ? syspath : "";
}

} // namespace

bool isDongleProduct(std::string_view product)
{
    // Hexadecimal vendor and product ids without leading zeros, then the
    // device's release number.
    const std::string text(product);
    // Copied because a string_view need not be NUL-terminated, and strtoul needs a terminated
    // string.
    char *end = nullptr;
    const unsigned long vendor = std::strtoul(text.c_str(), &end, 16);
    // Example: "2fd0/3003/100" parses vendor 0x2fd0 and stops at '/', then parses 0x3003 and stops
    // at '/', giving true. "2fd0/3003" fails because the second parse stops at the end of the
    // text, not at '/'.
    if (end == text.c_str() || *end != '/') {
        return false;
    }
    const char *productStart = end + 1;
    const unsigned long id = std::strtoul(productStart, &end, 16);
    return end != productStart && *end == '/' && vendor == kVendor && id == kProduct;
}

DonglePresence::DonglePresence(sd_event *event, Changed changed)
    : m_event(event), m_changed(std::move(changed))
{
}

bool DonglePresence::start()
{
    sd_device_monitor *monitor = nullptr;
    if (sd_device_monitor_new(&monitor) < 0) {
        TAVIK_ERR("DonglePresence::start() no udev monitor.\n");
        return false;
    }
    m_monitor.reset(monitor);
    // Only whole USB devices are monitored, and the monitor runs on the given event loop, calling
    // onEvent with this object.
    if (sd_device_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
        sd_device_monitor_attach_event(monitor, m_event) < 0 ||
        sd_device_monitor_start(monitor, onEvent, this) < 0) {
        TAVIK_ERR("DonglePresence::start() cannot watch udev.\n");
        return false;
    }
    // Listed after the monitor started: a dongle plugged in between is seen
    // by one or the other, or both.
    enumerate();
    return true;
}

void DonglePresence::enumerate()
{
    sd_device_enumerator *enumerator = nullptr;
    if (sd_device_enumerator_new(&enumerator) < 0) {
        return;
    }
    const EnumeratorPtr owned(enumerator);
    if (sd_device_enumerator_add_match_subsystem(enumerator, "usb", 1) < 0) {
        return;
    }
    for (sd_device *device = sd_device_enumerator_get_device_first(enumerator); device;
         device = sd_device_enumerator_get_device_next(enumerator)) {
        std::string product;
        if (productOf(device, product) && isDongleProduct(product)) {
            update(syspathOf(device), true);
        }
    }
}

int DonglePresence::onEvent(sd_device_monitor *, sd_device *device, void *userdata)
{
    static_cast<DonglePresence *>(userdata)->handle(device);
    // Only handle sees the device; the monitor gets 0 back for every event.
    return 0;
}

void DonglePresence::handle(sd_device *device)
{
    sd_device_action_t action = _SD_DEVICE_ACTION_INVALID;
    if (sd_device_get_action(device, &action) < 0) {
        return;
    }
    const std::string syspath = syspathOf(device);
    // A remove event erases by syspath without looking at PRODUCT. Erasing a path that was never
    // stored changes nothing.
    if (action == SD_DEVICE_REMOVE) {
        update(syspath, false);
        return;
    }
    std::string product;
    // Any other action on a dongle inserts its path, so a repeated add or change leaves the set as
    // it was.
    if (productOf(device, product) && isDongleProduct(product)) {
        update(syspath, true);
    }
}

void DonglePresence::update(const std::string &syspath, bool plugged)
{
    // A device whose syspath cannot be read has an empty path and is ignored.
    if (syspath.empty()) {
        return;
    }
    const bool before = present();
    if (plugged) {
        m_dongles.insert(syspath);
    } else {
        m_dongles.erase(syspath);
    }
    // The callback fires only on a transition. For example, plugging in a second dongle (one path
    // to two) or removing one of two does not fire it.
    if (present() != before) {
        TAVIK_INF("DonglePresence::update() present=%d syspath=%s\n", present() ? 1 : 0,
                  syspath.c_str());
        m_changed(present());
    }
}

} // namespace bridge
