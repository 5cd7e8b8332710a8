#pragma once

// The ten fingers of the field's API and how they meet the service's free
// finger names.
//
// A finger enrolled through the bridge is stored under "<finger>.<uid>",
// e.g. "right-index-finger.1000": it says which finger it is, and the uid
// keeps it apart from every other user's, so the service never has to number
// it (at most 19 + 1 + 10 bytes, within the dongle's 32). While a finger is
// enrolled again, the new template is made under "<finger>.<uid>~" and takes
// the plain name once the old one is gone.
//
// Reading a user's file back, each name takes one finger: first the names of
// this scheme (their own finger), then names that are exactly a finger's
// name (e.g. "right-thumb" enrolled with vfingerprint-ctl) where that finger
// is still free, then every other name, in file order, the next free finger
// in a fixed order (GNOME Settings' order: right index, left index, right
// thumb, right middle, right ring, right little, left thumb, left middle,
// left ring, left little). Nothing but the file decides, so no mapping is
// stored anywhere.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge
{

enum class Finger {
    LeftThumb,
    LeftIndex,
    LeftMiddle,
    LeftRing,
    LeftLittle,
    RightThumb,
    RightIndex,
    RightMiddle,
    RightRing,
    RightLittle,
};

inline constexpr int kFingerCount = 10;
inline constexpr const char *kAnyFinger = "any";

const char *fingerName(Finger finger);
// One of the ten names; "any", an empty or an unknown name give nothing.
std::optional<Finger> fingerFromName(std::string_view name);

// Where a free-form name goes: the free fingers in this order.
extern const std::array<Finger, kFingerCount> kSlotOrder;

// The names the bridge stores a user's finger under.
std::string storedName(Finger finger, uint32_t uid);
std::string pendingName(Finger finger, uint32_t uid);

// A user's finger name file read as the ten fingers.
class UserFingers
{
public:
    // `uid`: the user's, when known; without it no name counts as the
    // bridge's own.
    UserFingers(const std::vector<std::string> &entries, std::optional<uint32_t> uid);

    // The file's names that stand for `finger`, in file order.
    const std::vector<std::string> &names(Finger finger) const;
    bool has(Finger finger) const { return !names(finger).empty(); }
    // The fingers with at least one name, in the order of the Finger enum.
    std::vector<Finger> enrolled() const;
    // Every name that stands for a finger.
    std::vector<std::string> allNames() const;

private:
    std::array<std::vector<std::string>, kFingerCount> m_names;
};

} // namespace bridge
