#pragma once

// Where the fingerprint service lives on the system bus. Plain C strings, so
// that the service, its Qt clients and the PAM module (no Qt) share one copy.
namespace vfp
{

inline constexpr const char *kService = "com.nimbra.test.VFingerprint";
inline constexpr const char *kPath = "/com/nimbra/test/VFingerprint";
inline constexpr const char *kInterface = "com.nimbra.test.VFingerprint";

// An authentication through the PAM module owns this name while it runs; a
// second one skips at once instead of claiming the sensor for another user
// in the middle of the first one's wait.
inline constexpr const char *kTurnName = "com.nimbra.test.VFingerprint.PamTurn";

inline constexpr const char *kBusDaemon = "org.freedesktop.DBus";
inline constexpr const char *kBusDaemonPath = "/org/freedesktop/DBus";

} // namespace vfp
