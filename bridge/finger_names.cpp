/*
 * Translates between the Finger enum, its ten fixed names, and the service's free-form template
 * names. A Finger converts to a name by its enum value indexing kNames, so the enum order and the
 * table order must match. UserFingers sorts a user's listed names into ten per-finger buckets: it
 * first drops duplicates, then runs three passes, each taking names out of a shared `rest` list.
 * The result depends only on the listing and the uid.
 */
#include "finger_names.h"

#include <algorithm>

namespace bridge
{
namespace
{

// The entries are in Finger enum order, because index() uses the enum value as a position here.
constexpr std::array<const char *, kFingerCount> kNames = {
    "left-thumb",         "left-index-finger",   "left-middle-finger", "left-ring-finger",
    "left-little-finger", "right-thumb",         "right-index-finger", "right-middle-finger",
    "right-ring-finger",  "right-little-finger",
};

int index(Finger finger)
{
    return static_cast<int>(finger);
}

} // namespace

const std::array<Finger, kFingerCount> kSlotOrder = {
    Finger::RightIndex, Finger::LeftIndex,   Finger::RightThumb, Finger::RightMiddle,
    Finger::RightRing,  Finger::RightLittle, Finger::LeftThumb,  Finger::LeftMiddle,
    Finger::LeftRing,   Finger::LeftLittle,
};

const char *fingerName(Finger finger)
{
    return kNames[static_cast<size_t>(index(finger))];
}

// A linear search. "any", the empty string and any unknown text match no entry.
std::optional<Finger> fingerFromName(std::string_view name)
{
    for (int i = 0; i < kFingerCount; ++i) {
        if (name == kNames[static_cast<size_t>(i)]) {
            return static_cast<Finger>(i);
        }
    }
    return std::nullopt;
}

// For example, RightIndex with uid 1000 gives "right-index-finger.1000", and pendingName gives
// "right-index-finger.1000~".
std::string storedName(Finger finger, uint32_t uid)
{
    return std::string(fingerName(finger)) + "." + std::to_string(uid);
}

std::string pendingName(Finger finger, uint32_t uid)
{
    return storedName(finger, uid) + "~";
}

UserFingers::UserFingers(const std::vector<std::string> &entries, std::optional<uint32_t> uid)
{
    std::vector<std::string> rest;
    for (const std::string &name : entries) {
        // Empty names and repeats are dropped, and the first occurrence keeps its place.
        if (name.empty() || std::find(rest.begin(), rest.end(), name) != rest.end()) {
            continue;
        }
        rest.push_back(name);
    }
    // take moves a name into its finger's bucket and out of `rest`. That is why each pass below
    // loops over a copy of `rest`.
    const auto take = [this, &rest](Finger finger, const std::string &name) {
        m_names[static_cast<size_t>(index(finger))].push_back(name);
        rest.erase(std::find(rest.begin(), rest.end(), name));
    };

    // The bridge's own names, then names that are a finger's name, then the rest.
    if (uid) {
        for (const std::string &name : std::vector<std::string>(rest)) {
            for (int i = 0; i < kFingerCount; ++i) {
                const auto finger = static_cast<Finger>(i);
                // One finger can collect both its stored name and its pending name.
                if (name == storedName(finger, *uid) || name == pendingName(finger, *uid)) {
                    take(finger, name);
                    break;
                }
            }
        }
    }
    for (const std::string &name : std::vector<std::string>(rest)) {
        const std::optional<Finger> finger = fingerFromName(name);
        // A plain finger name only takes its finger if that finger is still free. For example,
        // with "right-thumb.1000" and "right-thumb", the first takes RightThumb, and the second
        // falls through to the free-slot pass, where it lands on RightIndex if that is free.
        if (finger && !has(*finger)) {
            take(*finger, name);
        }
    }
    for (const std::string &name : std::vector<std::string>(rest)) {
        const auto free = std::find_if(kSlotOrder.begin(), kSlotOrder.end(),
                                       [this](Finger f) { return !has(f); });
        // Once all ten fingers have names, the remaining names belong to no finger: names(),
        // enrolled() and allNames() never show them.
        if (free == kSlotOrder.end()) {
            break;
        }
        take(*free, name);
    }
}

const std::vector<std::string> &UserFingers::names(Finger finger) const
{
    return m_names[static_cast<size_t>(index(finger))];
}

std::vector<Finger> UserFingers::enrolled() const
{
    std::vector<Finger> out;
    for (int i = 0; i < kFingerCount; ++i) {
        if (has(static_cast<Finger>(i))) {
            out.push_back(static_cast<Finger>(i));
        }
    }
    return out;
}

std::vector<std::string> UserFingers::allNames() const
{
    std::vector<std::string> out;
    for (const std::vector<std::string> &names : m_names) {
        out.insert(out.end(), names.begin(), names.end());
    }
    return out;
}

} // namespace bridge
