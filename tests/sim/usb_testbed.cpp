#include "usb_testbed.h"

#include "tavik_log.h"

#include <cstdio>
#include <umockdev.h>

namespace sim
{

namespace
{

constexpr uint16_t kVendor = 0x2FD0;
constexpr uint16_t kDongleProduct = 0x3003;
// Devices hang off one hub port each. libusb lists the device enumerated last
// first; the dongle's port sorts before every foreign device's, so those come
// first in the device list.
constexpr const char *kDonglePort = "1-1";
constexpr const char *kBusPath = "/devices/pci0000:00/0000:00:14.0/usb1/";

// Device descriptor, one configuration with interface 0 holding bulk
// endpoints 0x01 OUT and 0x81 IN of 512 bytes, as one hex string.
std::string descriptorsHex(uint16_t productId)
{
    char device[64];
    std::snprintf(device, sizeof device, "1201000200000040%02x%02x%02x%02x000100000001",
                  kVendor & 0xFF, kVendor >> 8, productId & 0xFF, productId >> 8);
    return std::string(device) + "09022000010100803209040000" + "02ff000000" + "07050102000200" +
           "07058102000200";
}

std::string deviceRecord(const std::string &syspath, const std::string &node, int devnum,
                         uint16_t productId)
{
    const std::string num = std::to_string(devnum);
    char padded[8];
    std::snprintf(padded, sizeof padded, "%03d", devnum);
    // The kernel's PRODUCT: vendor/product/release in hex without leading zeros.
    char product[32];
    std::snprintf(product, sizeof product, "%x/%x/100", kVendor, productId);
    return "P: " + syspath + "\nN: " + node.substr(5) + "\nE: SUBSYSTEM=usb\nE: DEVNAME=" + node +
           "\nE: DEVTYPE=usb_device\nE: PRODUCT=" + product +
           "\nE: BUSNUM=001\nE: DEVNUM=" + padded + "\nA: busnum=1\\n\nA: devnum=" + num +
           "\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\nH: descriptors=" +
           descriptorsHex(productId) + "\n";
}

} // namespace

UsbTestbed::UsbTestbed(UMockdevIoctlBase *dongleHandler)
    : testbed_(umockdev_testbed_new()), handler_(dongleHandler)
{
    gchar *root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
}

UsbTestbed::~UsbTestbed()
{
    g_object_unref(testbed_);
}

std::string UsbTestbed::addDevice(const std::string &port, int devnum, uint16_t productId)
{
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    const std::string syspath = kBusPath + port;
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(
            testbed_, deviceRecord(syspath, node, devnum, productId).c_str(), &error)) {
        TAVIK_ERR("UsbTestbed::addDevice() failed: %s\n", error->message);
        g_error_free(error);
    }
    return node;
}

void UsbTestbed::plugDongle()
{
    if (!dongleNode_.empty())
        return;
    const int devnum = nextDevnum_++;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    // The handler must be in place before the node appears.
    if (!umockdev_testbed_attach_ioctl(testbed_, node, handler_, nullptr))
        TAVIK_ERR("UsbTestbed::plugDongle() attach_ioctl failed for %s\n", node);
    dongleNode_ = addDevice(kDonglePort, devnum, kDongleProduct);
    dongleSyspath_ = std::string("/sys") + kBusPath + kDonglePort;
    announce("add");
}

void UsbTestbed::unplugDongle(bool announced)
{
    if (dongleNode_.empty())
        return;
    // Announced while the device's properties can still be read.
    if (announced)
        announce("remove");
    umockdev_testbed_remove_device(testbed_, dongleSyspath_.c_str());
    dongleNode_.clear();
}

void UsbTestbed::announce(const char *action)
{
    // As udev tells its monitors. umockdev reads the device through its
    // preload, so only a process under it can send (and its children, which
    // share the test bed, receive).
    if (umockdev_in_mock_environment()) {
        umockdev_testbed_uevent(testbed_, dongleSyspath_.c_str(), action);
    }
}

void UsbTestbed::addForeignDevice(uint16_t productId)
{
    const std::string port = "1-" + std::to_string(++foreignCount_ + 1);
    addDevice(port, nextDevnum_++, productId);
}

} // namespace sim
