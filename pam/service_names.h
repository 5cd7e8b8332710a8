#pragma once

// The names the module meets on the system bus.
namespace vfp
{

inline constexpr const char *kService = "com.nimbra.test.VFingerprint";
inline constexpr const char *kPath = "/com/nimbra/test/VFingerprint";
inline constexpr const char *kInterface = "com.nimbra.test.VFingerprint";

// An authentication through this module owns this name while it runs; a
// second one skips at once instead of claiming the sensor for another user
// in the middle of the first one's wait.
inline constexpr const char *kTurnName = "com.nimbra.test.VFingerprint.PamTurn";

inline constexpr const char *kBusDaemon = "org.freedesktop.DBus";
inline constexpr const char *kBusDaemonPath = "/org/freedesktop/DBus";

} // namespace vfp
