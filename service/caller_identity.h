#pragma once

// Who sent the call being served, as the bus tells it: a caller that is not
// root may claim only its own id, and verify only an id it claimed itself.

#include <QString>

#include <optional>
#include <sys/types.h>

struct CallerIdentity {
    QString name;             // the unique bus name; empty for a call not from the bus
    std::optional<uid_t> uid; // as the bus knows the connection; nullopt: unknown
    // Not root, or not known: such a caller is held to its own id.
    bool limited() const { return !name.isEmpty() && (!uid || *uid != 0); }
};

// True when `id` is the login name the user database gives `uid`, or `uid`
// in decimal (no sign, no leading zeros).
bool isOwnId(const QString &id, uid_t uid);
