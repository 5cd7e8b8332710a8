#pragma once

// The service's status codes and bodies read as the field's statuses. Only
// the status names Debian 12's pam_fprintd knows are ever produced.

#include <optional>
#include <string_view>

namespace bridge
{

struct FieldStatus {
    const char *result;
    bool done;
};

// VerifyStatus code → the field's verification status (all final).
FieldStatus verifyStatusFor(int code);

enum class EnrollEvent {
    Progress,     // one more touch taken
    Completed,    // the template is made and the name listed
    Failed,       // nothing was made (the dongle could not be prepared, ...)
    DataFull,     // no free place for a template on the dongle
    Disconnected, // the dongle went away
    Unknown,      // a code the service does not send for enrollments
};

EnrollEvent enrollEventFor(int code, std::string_view body);

// The percentage of a progress body, `{ "progress":N}`.
std::optional<int> progressPercent(std::string_view body);

// The number of touches an enrollment takes, told by the percentage of its
// first progress report (each report adds 100 / touches, dropping the
// remainder). `known` is the count an earlier enrollment showed (0 when
// none): it wins whenever the percentage allows it. Otherwise the smallest
// count the percentage allows: the statuses then still add up to it.
int touchCountFor(int firstPercent, int known);

} // namespace bridge
