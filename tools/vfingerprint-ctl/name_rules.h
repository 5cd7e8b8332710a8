#pragma once

#include <QString>

#include <optional>

// What the service can store: a user id names a file, a finger name fits the
// dongle's 32-byte name field and the blank-separated list. Checked before
// calling, so a refusal is explained instead of ending as a failed operation.
std::optional<QString> idProblem(const QString &id);
std::optional<QString> fingerNameProblem(const QString &name);
