/*
 * Turns the service's status signals into user-facing text and an exit status. Status bodies are
 * JSON objects, and bodyField reads one numeric field from them. That field gives progressPercent
 * its value and enrollFailure its subcode. The two outcome functions map the status code to a
 * message, falling back to unknownStatus for codes they do not handle.
 */
#include "status_text.h"

#include "status_codes.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace
{

std::optional<int> bodyField(const QString &body, const char *key)
{
    // Invalid JSON or a body that is not an object gives an empty object, so the field reads as
    // missing and the result is nothing.
    const QJsonObject object = QJsonDocument::fromJson(body.toUtf8()).object();
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    return value.toInt();
}

StatusOutcome unknownStatus(int code, const QString &body)
{
    return {QStringLiteral("The service reported status code %1 (\"%2\"), unknown to this tool.")
                .arg(code)
                .arg(body),
            ExitStatus::UnknownStatus};
}

StatusOutcome enrollFailure(const QString &body)
{
    // Two failures share subcode 3 and differ only in the blank after the
    // brace: the body without it comes from the preparation (the request, the
    // dongle), the one with it from losing the dongle while touches were taken.
    if (body == QLatin1String("{\"subcode\":3}"))
        return {QStringLiteral("Enrollment failed: the service refused the request or could not "
                               "open and prepare the dongle."),
                ExitStatus::Failed};
    // These exact texts are compared before parsing because both parse to subcode 3; any other
    // body with subcode 3 falls through to the general message below.
    if (body == QLatin1String("{ \"subcode\":3}"))
        return {QStringLiteral("Enrollment failed: the dongle was lost while taking touches."),
                ExitStatus::Failed};
    // For example, {"subcode":4} yields 4 and the free-slot message; a body without a numeric
    // subcode gets the generic failure text, which quotes the body.
    const std::optional<int> subcode = bodyField(body, "subcode");
    if (subcode == 4)
        return {QStringLiteral("Enrollment failed: the dongle has no free finger slot "
                               "(all ten are in use)."),
                ExitStatus::Failed};
    if (subcode == 3)
        return {QStringLiteral("Enrollment failed: the dongle could not be used."),
                ExitStatus::Failed};
    return {QStringLiteral("Enrollment failed (\"%1\").").arg(body), ExitStatus::Failed};
}

} // namespace

std::optional<int> progressPercent(const QString &body)
{
    return bodyField(body, "progress");
}

StatusOutcome enrollOutcome(int code, const QString &body)
{
    switch (code) {
    case STATUS_OK:
        return {QStringLiteral("Enrollment complete."), ExitStatus::Ok};
    case STATUS_FAILED:
        return enrollFailure(body);
    case STATUS_NO_DEVICE:
        return {QStringLiteral("Enrollment not started: no dongle is plugged in."),
                ExitStatus::NoDongle};
    default:
        return unknownStatus(code, body);
    }
}

StatusOutcome verifyOutcome(int code, const QString &body)
{
    switch (code) {
    case STATUS_OK:
        return {QStringLiteral("Match: the finger matches one of the user's enrolled fingers."),
                ExitStatus::Ok};
    case STATUS_FAILED:
        return {QStringLiteral(
                    "No match: the finger did not match the user's fingers in three attempts."),
                ExitStatus::Failed};
    case STATUS_NO_DEVICE:
        return {QStringLiteral("Verification ended: no dongle is plugged in, or it was removed."),
                ExitStatus::NoDongle};
    // Any status code other than the three handled becomes exit status 7 through unknownStatus, as
    // it does for enrollment.
    default:
        return unknownStatus(code, body);
    }
}
