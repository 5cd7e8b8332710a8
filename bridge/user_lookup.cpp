/*
 * Finds who is on the other end of a bus connection: it asks the bus daemon for the connection's
 * uid, then reads the user database for that uid's login name, and it also maps a login name back
 * to a uid. The user database lookups use the reentrant passwd calls with a buffer sized by
 * sysconf.
 */
#include "user_lookup.h"

#include "bus_call.h"
#include "service_names.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace bridge
{
namespace
{

std::vector<char> passwdBuffer()
{
    // sysconf returns -1 when the system sets no limit; the buffer then falls back to 16384 bytes.
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

} // namespace

void lookUpCaller(sd_bus *bus, const std::string &sender,
                  std::function<void(std::optional<Caller>)> done)
{
    MessagePtr call = newCall(
        bus, {vfp::kBusDaemon, vfp::kBusDaemonPath, vfp::kBusDaemon, "GetConnectionUnixUser"});
    // A call whose sender argument could not be appended is reset to empty before it reaches
    // sendCall.
    if (call && !appendStrings(call.get(), {sender})) {
        call.reset();
    }
    sendCall(bus, std::move(call), 0, [done = std::move(done)](sd_bus_message *reply) {
        uint32_t uid = 0;
        if (failed(reply) || sd_bus_message_read(reply, "u", &uid) < 0) {
            done(std::nullopt);
            return;
        }
        // A uid with no passwd entry still yields a Caller, with an empty name.
        done(Caller{uid, loginNameOf(uid).value_or("")});
    });
}

std::optional<std::string> loginNameOf(uint32_t uid)
{
    std::vector<char> buffer = passwdBuffer();
    passwd entry{};
    passwd *found = nullptr;
    // getpwuid_r returns 0 with found left null when no entry exists, so both checks are needed.
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

std::optional<uint32_t> uidOf(const std::string &name)
{
    std::vector<char> buffer = passwdBuffer();
    passwd entry{};
    passwd *found = nullptr;
    if (name.empty() ||
        getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(found->pw_uid);
}

} // namespace bridge
