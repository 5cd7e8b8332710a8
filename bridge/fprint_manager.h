#pragma once

// The manager object (/net/reactivated/Fprint/Manager): lists the device
// while the dongle is plugged in, and nothing otherwise.

#include "sd_ptr.h"

namespace bridge
{

class FprintDevice;

class FprintManager
{
public:
    FprintManager(sd_bus *bus, const FprintDevice &device);
    bool start();

    void GetDevices(sd_bus_message *call) const;
    void GetDefaultDevice(sd_bus_message *call) const;

private:
    sd_bus *m_bus;
    const FprintDevice &m_device;
    SlotPtr m_object;
};

} // namespace bridge
