/*
 * Turns the argument list into either a command to run or a text to print with an exit status. The
 * table of commands gives each name its Command value and the bounds on how many arguments may
 * follow it. parseCommandLine first handles the options, where --help and --version end parsing
 * with exit status 0. It then checks the timeout, looks up the command and checks the argument
 * count. Every rejection goes through usageError, so it carries exit status 2, and main prints it
 * on standard error.
 */
#include "command_line.h"

#include "exit_status.h"

#include <QCommandLineParser>

#include <array>

namespace
{

// One row per command; minArgs and maxArgs bound the arguments after the command name, and
// synopsis is printed when the count falls outside them.
struct CommandInfo {
    const char *name;
    Command command;
    int minArgs;
    int maxArgs;
    const char *synopsis;
};

// dispatch in main reads the arguments by index and uses value() only for verify's optional second
// one, so it relies on each minArgs here.
const std::array<CommandInfo, 7> kCommands{{
    {"status", Command::Status, 0, 0, "status"},
    {"list", Command::List, 1, 1, "list ID"},
    {"enroll", Command::Enroll, 2, 2, "enroll ID NAME"},
    {"verify", Command::Verify, 1, 2, "verify ID [FINGER]"},
    {"delete", Command::Delete, 2, 2, "delete ID NAME"},
    {"delete-all", Command::DeleteAll, 1, 1, "delete-all ID"},
    {"rename", Command::Rename, 3, 3, "rename ID OLD NEW"},
}};

const char kHelp[] = R"(Usage: vfingerprint-ctl [--timeout SECONDS] COMMAND [ARGS]

Drives the fingerprint service com.nimbra.test.VFingerprint on the system bus
(DBUS_SYSTEM_BUS_ADDRESS selects another bus).

Commands:
  status                 show whether the service runs and its properties
  list ID                list the finger names of user ID
  enroll ID NAME         enroll a finger for ID under NAME; touch and lift the
                         finger until the progress bar completes
  verify ID [FINGER]     claim ID, then wait for a finger on the sensor and
                         tell whether it matches an enrolled finger
  delete ID NAME         delete the finger NAME of ID
  delete-all ID          delete every finger of ID
  rename ID OLD NEW      rename the finger OLD of ID to NEW

Options:
  -t, --timeout SECONDS  longest wait for the next status of enroll or verify
                         (default 30); then the operation is stopped
  -h, --help             show this help
  -v, --version          show the version

Ctrl-C during enroll or verify stops the operation in the service.

Exit status:
  0    done (listed, enrolled, matched, deleted, renamed)
  1    no match, enrollment failed, or the change does not show in the list
  2    wrong command line, or an id or name the service cannot store
  3    the service is not on the bus
  4    no dongle plugged in, or it was removed
  5    no outcome within the timeout; the operation was stopped
  6    the bus refused or failed a call (e.g. access denied by its policy)
  7    the service sent a status code unknown to this tool
  130  interrupted by Ctrl-C; the operation was stopped
)";

ParsedCommandLine usageError(const QString &message)
{
    ParsedCommandLine r;
    r.text = QStringLiteral("vfingerprint-ctl: %1 (see --help)\n").arg(message);
    r.exitStatus = toInt(ExitStatus::Usage);
    return r;
}

// run stays false and exitStatus stays 0, so main prints the text on standard output and exits
// successfully.
ParsedCommandLine printAndExit(const QString &text)
{
    ParsedCommandLine r;
    r.text = text;
    return r;
}

const CommandInfo *findCommand(const QString &name)
{
    for (const CommandInfo &info : kCommands) {
        if (name == QLatin1String(info.name))
            return &info;
    }
    return nullptr;
}

} // namespace

ParsedCommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Once the command name is seen, everything after it counts as an argument: "list 1000 -t 5"
    // gives list three arguments and fails its 1..1 bound, so options must come before the
    // command.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption timeout({"t", "timeout"}, "timeout", "SECONDS", "30");
    const QCommandLineOption help({"h", "help"}, "help");
    const QCommandLineOption version({"v", "version"}, "version");
    parser.addOptions({timeout, help, version});
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(help))
        return printAndExit(QString::fromLatin1(kHelp));
    if (parser.isSet(version))
        return printAndExit(QStringLiteral("vfingerprint-ctl %1\n").arg(VFP_VERSION));

    bool numeric = false;
    // The default "30" applies when the option is absent; "abc", "1.5" and "0" all end as a usage
    // error.
    const int seconds = parser.value(timeout).toInt(&numeric);
    if (!numeric || seconds <= 0)
        return usageError(QStringLiteral("--timeout needs a positive number of seconds"));

    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(QStringLiteral("no command given"));
    const QString name = positional.takeFirst();
    const CommandInfo *info = findCommand(name);
    if (!info)
        return usageError(QStringLiteral("unknown command \"%1\"").arg(name));
    if (positional.size() < info->minArgs || positional.size() > info->maxArgs)
        return usageError(QStringLiteral("usage: vfingerprint-ctl %1").arg(info->synopsis));

    ParsedCommandLine r;
    r.run = true;
    r.invocation.command = info->command;
    r.invocation.args = positional;
    r.invocation.timeout = std::chrono::seconds(seconds);
    return r;
}
