/*
 * Turns the service's status codes and bodies into the values the bridge reports. These are a
 * verify result string, an enroll event, a progress percentage, and an estimate of how many
 * touches an enrollment needs.
 */
#include "status_mapping.h"

#include "status_codes.h"

#include <cctype>

namespace bridge
{
namespace
{

// The bodies of code 1 that tell more than "nothing was made", byte for byte.
constexpr std::string_view kDeviceLostBody = "{ \"subcode\":3}";
constexpr std::string_view kNoFreeIdBody = "{\"subcode\":4}";
constexpr std::string_view kProgressPrefix = "{ \"progress\":";

} // namespace

FieldStatus verifyStatusFor(int code)
{
    switch (code) {
    case STATUS_OK:
        return {"verify-match", true};
    case STATUS_FAILED:
        return {"verify-no-match", true};
    case STATUS_NO_DEVICE:
        return {"verify-disconnected", true};
    default:
        // Every verify case, the unknown codes too, sets the second field to true.
        return {"verify-unknown-error", true};
    }
}

EnrollEvent enrollEventFor(int code, std::string_view body)
{
    switch (code) {
    case STATUS_OK:
        return EnrollEvent::Completed;
    case STATUS_PROGRESS:
        return EnrollEvent::Progress;
    case STATUS_NO_DEVICE:
        return EnrollEvent::Disconnected;
    case STATUS_FAILED:
        // Bodies are compared byte for byte, so a body with any other spacing falls through to
        // Failed.
        if (body == kNoFreeIdBody) {
            return EnrollEvent::DataFull;
        }
        if (body == kDeviceLostBody) {
            return EnrollEvent::Disconnected;
        }
        return EnrollEvent::Failed;
    default:
        return EnrollEvent::Unknown;
    }
}

std::optional<int> progressPercent(std::string_view body)
{
    if (body.size() < kProgressPrefix.size() + 2 ||
        body.substr(0, kProgressPrefix.size()) != kProgressPrefix || body.back() != '}') {
        return std::nullopt;
    }
    const std::string_view digits =
        body.substr(kProgressPrefix.size(), body.size() - kProgressPrefix.size() - 1);
    // At most nine digits keep value below 1,000,000,000, inside int. For example, the body {
    // "progress":40} yields the digits 40 and returns 40.
    if (digits.empty() || digits.size() > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

int touchCountFor(int firstPercent, int known)
{
    // A known count is kept only while it agrees with the first step, so known 5 with 20 percent
    // gives 5.
    if (known > 0 && 100 / known == firstPercent) {
        return known;
    }
    // Without a known count, 20 percent gives 100 / 21 + 1 = 5, and 33 percent gives 100 / 34 + 1
    // = 3.
    if (firstPercent >= 100) {
        return 1;
    }
    if (firstPercent <= 0) {
        return 101;
    }
    // The smallest n with 100 / n <= firstPercent.
    return 100 / (firstPercent + 1) + 1;
}

} // namespace bridge
