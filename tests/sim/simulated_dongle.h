#pragma once

// A fingerprint dongle (0x2FD0:0x3003) emulated at the USB level with
// umockdev: the code under test runs real libusb (with
// LD_PRELOAD=libumockdev-preload.so.0 and UMOCKDEV_DIR=umockdevDir()) and
// talks usbdevfs ioctls to this object, in-process or from a child process.
// Every method is thread-safe: the ioctl handler runs on a umockdev thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct Template {
    int fid;
    std::string name; // at most 32 bytes
    bool operator==(const Template &o) const { return fid == o.fid && name == o.name; }
};

// One command frame as the dongle received it.
struct Frame {
    std::array<uint8_t, 512> bytes{};
    uint8_t ins() const { return bytes[9]; }
    uint8_t p1() const { return bytes[10]; }
    uint8_t p2() const { return bytes[11]; }
};

enum class ReplyFault {
    None,
    WrongHeader,     // header bytes 52 01 10 34
    HugeLength,      // length field far beyond the frame
    Short,           // only the first 10 bytes arrive
    Random,          // random header, length and payload bytes and lengths (seeded)
};

class SimulatedDongle {
public:
    SimulatedDongle();
    ~SimulatedDongle();
    SimulatedDongle(const SimulatedDongle &) = delete;
    SimulatedDongle &operator=(const SimulatedDongle &) = delete;

    // Value for UMOCKDEV_DIR in the process under test.
    std::string umockdevDir() const;

    // --- What the dongle holds -------------------------------------------
    void addTemplate(int fid, const std::string &name);
    std::vector<Template> templates() const; // in the order the dongle lists them
    void setTouchesPerEnroll(int touches);   // reported by 0x73 (default 8)
    void setMaxFingerCount(int count);       // reported by 0x73 (default 10)

    // --- The finger -------------------------------------------------------
    // A finger that stays on the sensor until liftFinger(). It matches the
    // template with that name; an empty name is a stranger's finger.
    void putFinger(const std::string &matches = {});
    void liftFinger();
    // `count` touches (count < 0: endless). Each touch is seen by the touch
    // polls until a match or enroll step has used it, then one poll sees the
    // finger lifted before the next touch arrives.
    void tap(int count, const std::string &matches = {});
    // The next `count` match commands fail even for an enrolled finger.
    void failMatches(int count);
    // The next enroll step (0x70 on a slot without a complete template) is
    // answered with this status word, e.g. 0x7006.
    void setOneOffEnrollStatus(uint16_t status);

    // --- Faults -----------------------------------------------------------
    void unplug();  // transfers fail with ENODEV, the device leaves the bus
    void replug();  // back on the bus, with its templates
    // Unplug right after `count` more command frames have been received and
    // answered (count 0: before the next one is answered).
    void unplugAfterCommands(int count);
    // Replies to command number `index` (0-based, counted from now) never
    // come; index < 0: no reply ever comes.
    void dropReplyAt(int index);
    void dropAllReplies(bool drop);
    void setClaimBusy(bool busy);           // CLAIMINTERFACE fails with EBUSY
    void setKernelDriverActive(bool active); // until detached
    bool kernelDriverDetached() const;
    // Another device of the same vendor with a different product id, listed
    // before the dongle.
    void addForeignDevice(uint16_t productId);
    void setReplyFault(ReplyFault fault, uint32_t seed = 1);

    // --- What the dongle received -----------------------------------------
    std::vector<Frame> commands() const;
    std::vector<uint8_t> instructions() const; // byte 9 of each command
    void clearCommands();
    // Waits until `pred(commands())` holds or the timeout passes.
    bool waitFor(const std::function<bool(const std::vector<Frame> &)> &pred,
                 std::chrono::milliseconds timeout) const;
    // Number of interface claims and releases seen so far.
    int claims() const;
    int releases() const;
    // URBs submitted but neither reaped nor discarded.
    int urbsInFlight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace sim
