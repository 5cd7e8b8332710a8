#pragma once

// The dongle's firmware as the tests see it: templates, the finger on the
// sensor and the answer to each command frame. Not thread-safe; the owner
// serialises every call.

#include "simulated_dongle.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim
{

using ReplyBytes = std::array<uint8_t, 512>;

// What goes back on the IN endpoint for one command.
struct Reply {
    ReplyBytes bytes{};
    int actualLength = 512;
};

namespace status
{
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kTouched = 0x7005;
constexpr uint16_t kStepAccepted = 0x700B;
constexpr uint16_t kNoMatch = 0x6F00;
constexpr uint16_t kUnknownInstruction = 0x6D00;
} // namespace status

class DongleModel
{
public:
    // The reply to one command frame (before any reply fault).
    Reply answer(const Frame &command);
    // Applies the configured reply fault to a well-formed reply.
    void distort(Reply &reply);

    void addTemplate(int fid, const std::string &name);
    std::vector<Template> templates() const;
    void setTouchesPerEnroll(int touches) { touchesPerEnroll_ = touches; }
    int touchesPerEnroll() const { return touchesPerEnroll_; }
    void setMaxFingerCount(int count) { maxFingerCount_ = count; }

    void putFinger(const std::string &matches);
    void liftFinger();
    void tap(int count, const std::string &matches);
    void failMatches(int count) { failMatches_ = count; }
    void setOneOffEnrollStatus(uint16_t status) { oneOffEnrollStatus_ = status; }
    void setReplyFault(ReplyFault fault, uint32_t seed);

private:
    struct Slot {
        int fid;
        std::string name;
        int steps;     // enroll steps counted so far
        bool complete; // listed and matchable
    };
    enum class FingerMode { Off, Resting, Tapping };

    Slot *slotAt(int fid);
    uint16_t isTouched();
    bool fingerPresent() const;
    void useTouch();
    uint16_t match(Reply &reply);
    uint16_t enrollOrRename(const Frame &command);
    void listTemplates(Reply &reply) const;

    std::vector<Slot> slots_; // in listing order
    int touchesPerEnroll_ = 8;
    int maxFingerCount_ = 10;

    FingerMode finger_ = FingerMode::Off;
    std::string fingerName_;
    int tapsLeft_ = 0;       // touches still to come, the current one included; < 0 endless
    bool touchUsed_ = false; // the current touch was used by a match or enroll step
    int failMatches_ = 0;
    std::optional<uint16_t> oneOffEnrollStatus_;

    ReplyFault fault_ = ReplyFault::None;
    std::mt19937 random_;
};

} // namespace sim
