#pragma once

// The umockdev test bed holding the USB devices: the dongle (plugged and
// unplugged at will, a new device address on every plug, and a uevent for
// udev's monitors each time when the process runs under umockdev's preload,
// as on a real bus)
// and foreign devices of the same vendor that sort before it in the
// device list. Not thread-safe; the owner serialises every call.

#include <cstdint>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace sim
{

class UsbTestbed
{
public:
    explicit UsbTestbed(UMockdevIoctlBase *dongleHandler);
    ~UsbTestbed(); // removes the temporary tree
    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

    std::string rootDir() const { return root_; }

    // The device node of the plugged dongle; empty while unplugged.
    const std::string &dongleNode() const { return dongleNode_; }
    void plugDongle();
    void unplugDongle(bool announce = true);
    void addForeignDevice(uint16_t productId);

private:
    std::string addDevice(const std::string &port, int devnum, uint16_t productId);
    void announce(const char *action);

    UMockdevTestbed *testbed_;
    UMockdevIoctlBase *handler_;
    std::string root_;
    std::string dongleNode_;
    std::string dongleSyspath_;
    int nextDevnum_ = 1;
    int foreignCount_ = 0;
};

} // namespace sim
