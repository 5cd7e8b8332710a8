#pragma once

#include "service_link.h"

#include <QStringList>

#include <optional>

// A user's finger names as ListFingers returns them, or why it failed.
struct FingerList {
    QStringList names;
    std::optional<Failure> failure;
};

FingerList fetchFingers(ServiceLink &link, const QString &id);
