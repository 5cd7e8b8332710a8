// vfingerprint-ctl: a command-line client of the fingerprint service.

#include "command_line.h"
#include "enroll_command.h"
#include "interrupt_notifier.h"
#include "name_rules.h"
#include "service_link.h"
#include "simple_commands.h"
#include "verify_command.h"

#include <QCoreApplication>

#include <cstdio>

namespace
{

// Arguments are read by index without checks, because parseCommandLine has already bounded their
// count for each command; a.value(1) yields an empty string when verify gets no FINGER.
int dispatch(ServiceLink &link, InterruptNotifier &interrupts, const Invocation &inv)
{
    const QStringList &a = inv.args;
    switch (inv.command) {
    case Command::Status:
        return runStatus(link);
    case Command::List:
        return runList(link, a[0]);
    case Command::Enroll:
        return runEnroll(link, interrupts, a[0], a[1], inv.timeout);
    case Command::Verify:
        return runVerify(link, interrupts, a[0], a.value(1), inv.timeout);
    case Command::Delete:
        return runDelete(link, a[0], a[1]);
    case Command::DeleteAll:
        return runDeleteAll(link, a[0]);
    case Command::Rename:
        return runRename(link, a[0], a[1], a[2]);
    }
    // Only reached for a Command value outside the enum.
    return toInt(ExitStatus::Usage);
}

std::optional<QString> storableProblem(const QString &id, const QString &name)
{
    if (auto problem = idProblem(id))
        return problem;
    return fingerNameProblem(name);
}

// The names the command would store, checked before the service sees them.
std::optional<QString> argumentProblem(const Invocation &inv)
{
    const QStringList &a = inv.args;
    switch (inv.command) {
    case Command::Enroll:
        // For enroll, the id and the new name are checked. For rename only NEW is checked, since
        // runRename requires OLD to be in the list already.
        return storableProblem(a[0], a[1]);
    case Command::Rename:
        return storableProblem(a[0], a[2]);
    case Command::Status:
    case Command::List:
    case Command::Verify:
    case Command::Delete:
    case Command::DeleteAll:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const ParsedCommandLine parsed = parseCommandLine(app.arguments());
    if (!parsed.run) {
        // Help and version text carry status 0 and go to standard output; usage errors go to
        // standard error.
        std::FILE *out = parsed.exitStatus == 0 ? stdout : stderr;
        std::fputs(parsed.text.toLocal8Bit().constData(), out);
        return parsed.exitStatus;
    }
    // This check runs before any bus connection, so a name the service could not store ends with
    // status 2 even when the service is down.
    if (auto problem = argumentProblem(parsed.invocation))
        return report({ExitStatus::Usage, *problem});
    // Created after app, as its header asks, and before any command can wait.
    InterruptNotifier interrupts;
    ServiceLink link;
    if (auto failure = link.check())
        return report(*failure);
    return dispatch(link, interrupts, parsed.invocation);
}
