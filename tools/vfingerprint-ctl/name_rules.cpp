/*
 * Checks user ids and finger names against the service's storage rules and returns a message for
 * the first rule broken, or nothing.
 */
#include "name_rules.h"

namespace
{
constexpr int kMaxNameBytes = 32;
}

std::optional<QString> idProblem(const QString &id)
{
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..") ||
        id.contains(QLatin1Char('/')))
        return QStringLiteral("the user id \"%1\" cannot name a finger list "
                              "(empty, \".\", \"..\" or containing \"/\")")
            .arg(id);
    return std::nullopt;
}

std::optional<QString> fingerNameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("the finger name is empty");
    if (name.contains(QLatin1Char(' ')))
        return QStringLiteral("the finger name \"%1\" contains a blank").arg(name);
    // The limit is in UTF-8 bytes: sixteen "ü" make 32 bytes and pass, seventeen make 34 and fail.
    if (name.toUtf8().size() > kMaxNameBytes)
        return QStringLiteral("the finger name \"%1\" is longer than %2 bytes")
            .arg(name)
            .arg(kMaxNameBytes);
    return std::nullopt;
}
