/*
 * Decides whether an id names a given uid, either as its decimal number or as its login name from
 * the user database.
 */
#include "caller_identity.h"

#include <QByteArray>

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace
{

// The login name of the uid, empty when the user database has none.
QByteArray loginName(uid_t uid)
{
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    passwd entry{};
    passwd *found = nullptr;
    for (;;) {
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // On ERANGE the buffer doubles, e.g. 1024 to 2048, up to 1 MiB; any other error or a
        // missing entry gives an empty name.
        if (error != ERANGE || buffer.size() >= (1u << 20)) {
            return error == 0 && found ? QByteArray(found->pw_name) : QByteArray();
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

bool isOwnId(const QString &id, uid_t uid)
{
    // Only the exact decimal text matches: for uid 1000, "1000" does and "01000" does not.
    if (id == QString::number(uid)) {
        return true;
    }
    const QByteArray name = loginName(uid);
    return !name.isEmpty() && id.toUtf8() == name;
}
