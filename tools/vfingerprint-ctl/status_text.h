#pragma once

#include "exit_status.h"

#include <QString>

#include <optional>

// What a status signal of the service means, in words, and how the command
// ends on it.
struct StatusOutcome {
    QString text;
    ExitStatus exit;
};

// The percentage of an EnrollStatus progress body, if it is one.
std::optional<int> progressPercent(const QString &body);

// EnrollStatus codes 0, 1 and 4 (and any unknown code); code 2 is progress.
StatusOutcome enrollOutcome(int code, const QString &body);
StatusOutcome verifyOutcome(int code, const QString &body);
