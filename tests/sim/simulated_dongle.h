#pragma once

// A fingerprint dongle (0x2FD0:0x3003) emulated at the USB level with
// umockdev: the code under test runs real libusb (with
// LD_PRELOAD=libumockdev-preload.so.0 and UMOCKDEV_DIR=umockdevDir()) and
// talks usbdevfs ioctls to this object, in-process or from a child process.
// Every method is thread-safe: the ioctl handler runs on a umockdev thread,
// so nothing needs to iterate a main loop. The constructor sets UMOCKDEV_DIR
// in this process's environment (the destructor unsets it): one dongle per
// process at a time. A child started later needs UMOCKDEV_DIR passed
// explicitly if its environment was captured before the dongle existed.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace sim
{

struct Template {
    int fid;
    std::string name; // at most 32 bytes
    bool operator==(const Template &o) const { return fid == o.fid && name == o.name; }
};

inline void PrintTo(const Template &t, std::ostream *os)
{
    *os << "(" << t.fid << ", \"" << t.name << "\")";
}

// One command frame as the dongle received it.
struct Frame {
    std::array<uint8_t, 512> bytes{};
    uint8_t ins() const { return bytes[9]; }
    uint8_t p1() const { return bytes[10]; }
    uint8_t p2() const { return bytes[11]; }
};

enum class ReplyFault {
    None,
    WrongHeader, // header bytes 52 01 10 34
    HugeLength,  // length field far beyond the frame
    Short,       // only the first 10 bytes arrive
    Random,      // random header, length and payload bytes and lengths (seeded)
};

class SimulatedDongle
{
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
    // `count` touches (count < 0: endless; 0 lifts). Each touch is seen by
    // the touch polls (0x75) until a match or enroll step has used it; more
    // matches or steps before the next poll still use the same touch. Then
    // exactly one poll sees the finger lifted and the next poll the next
    // touch. Nothing depends on time, only on the order of commands.
    void tap(int count, const std::string &matches = {});
    // The next `count` match commands fail even for an enrolled finger.
    void failMatches(int count);
    // The next enroll step (0x70 on a slot without a complete template) is
    // answered with this status word, e.g. 0x7006, and not counted. Enroll
    // steps are counted whether or not a finger is on the sensor: 0x700B
    // until the configured touches, then 0x9000 and the template is listed.
    // 0x70 on a complete template renames it (0x9000); a touch under way
    // counts as used by it too.
    void setOneOffEnrollStatus(uint16_t status);

    // --- Faults -----------------------------------------------------------
    // Transfers fail with ENODEV (libusb: LIBUSB_ERROR_NO_DEVICE), an IN
    // transfer waiting for its reply completes as "no device", and the
    // device leaves the device list of every new libusb context.
    void unplug();
    void replug(); // back on the bus at a new address, with its templates
    bool plugged() const;
    // Unplug right after `count` more command frames have been received and
    // answered (count 0: before the next one is answered).
    void unplugAfterCommands(int count);
    // The next command with instruction `ins` is carried out, and the dongle
    // leaves the bus before it answers: the command took effect, its reply
    // meets no device.
    void unplugAfterCarryingOut(uint8_t ins);
    // Replies to command number `index` (0-based, counted from now) never
    // come; index < 0: no reply ever comes. libusb then times the reply
    // transfer out and discards it (it is reaped as -ENOENT).
    void dropReplyAt(int index);
    // The reply to the `nth` next command (0-based) with instruction `ins`
    // never comes; carried out all the same. nth < 0: none is dropped.
    void dropReplyToNth(uint8_t ins, int nth);
    void dropAllReplies(bool drop);
    // The next command with instruction `ins` is recorded but neither carried
    // out nor answered until releaseHeld(): the client waits for its reply
    // (and gives up after its transfer timeout). With `execute`, the dongle
    // carries the command out at once and only the reply waits. Opens the
    // window between a command and its effect, e.g. to kill the service there.
    void holdNext(uint8_t ins, bool execute = false);
    void releaseHeld();
    bool holding() const;                    // a command is held now
    void setClaimBusy(bool busy);            // CLAIMINTERFACE fails with EBUSY
    void setKernelDriverActive(bool active); // until detached
    bool kernelDriverDetached() const;
    // Another device of the same vendor with a different product id, listed
    // before the dongle.
    void addForeignDevice(uint16_t productId);
    // Applies to every reply from now until set back to None.
    void setReplyFault(ReplyFault fault, uint32_t seed = 1);

    // --- What the dongle received -----------------------------------------
    std::vector<Frame> commands() const;
    std::vector<uint8_t> instructions() const; // byte 9 of each command
    void clearCommands();
    // Called for every command frame as it arrives, on the umockdev thread,
    // with the dongle locked: it must not call back into the dongle.
    void setCommandObserver(std::function<void(const Frame &)> observer);
    // Waits until `pred(commands())` holds or the timeout passes.
    bool waitFor(const std::function<bool(const std::vector<Frame> &)> &pred,
                 std::chrono::milliseconds timeout) const;
    // Waits until at least `count` commands with instruction `ins` arrived.
    bool waitForCount(uint8_t ins, size_t count, std::chrono::milliseconds timeout) const;
    // Number of interface claims and releases that succeeded so far.
    int claims() const;
    int releases() const;
    // URBs submitted but neither reaped nor discarded.
    int urbsInFlight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace sim
