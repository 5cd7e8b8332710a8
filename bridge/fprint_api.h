#pragma once

// The names of the field's standard fingerprint API as its clients (desktop
// settings, lock screens, pam_fprintd, the fprintd tools) expect them.
namespace fprint
{

inline constexpr const char *kBusName = "net.reactivated.Fprint";
inline constexpr const char *kManagerPath = "/net/reactivated/Fprint/Manager";
inline constexpr const char *kManagerInterface = "net.reactivated.Fprint.Manager";
inline constexpr const char *kDevicePath = "/net/reactivated/Fprint/Device/0";
inline constexpr const char *kDeviceInterface = "net.reactivated.Fprint.Device";

namespace error
{
inline constexpr const char *kClaimDevice = "net.reactivated.Fprint.Error.ClaimDevice";
inline constexpr const char *kAlreadyInUse = "net.reactivated.Fprint.Error.AlreadyInUse";
inline constexpr const char *kInternal = "net.reactivated.Fprint.Error.Internal";
inline constexpr const char *kPermissionDenied = "net.reactivated.Fprint.Error.PermissionDenied";
inline constexpr const char *kNoEnrolledPrints = "net.reactivated.Fprint.Error.NoEnrolledPrints";
inline constexpr const char *kNoActionInProgress =
    "net.reactivated.Fprint.Error.NoActionInProgress";
inline constexpr const char *kInvalidFingername = "net.reactivated.Fprint.Error.InvalidFingername";
inline constexpr const char *kNoSuchDevice = "net.reactivated.Fprint.Error.NoSuchDevice";
inline constexpr const char *kPrintsNotDeleted = "net.reactivated.Fprint.Error.PrintsNotDeleted";
} // namespace error

// The polkit actions, with the ids and defaults the field's clients know.
namespace action
{
inline constexpr const char *kVerify = "net.reactivated.fprint.device.verify";
inline constexpr const char *kEnroll = "net.reactivated.fprint.device.enroll";
inline constexpr const char *kSetUsername = "net.reactivated.fprint.device.setusername";
} // namespace action

inline constexpr const char *kScanType = "press";

} // namespace fprint
