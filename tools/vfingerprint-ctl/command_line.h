#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

enum class Command { Status, List, Enroll, Verify, Delete, DeleteAll, Rename };

struct Invocation {
    Command command = Command::Status;
    QStringList args; // the command's own arguments, in order
    std::chrono::seconds timeout{30};
};

// Either an invocation to run, or a text to print and an exit status
// (--help, --version, usage errors).
struct ParsedCommandLine {
    bool run = false;
    Invocation invocation;
    QString text;
    int exitStatus = 0;
};

ParsedCommandLine parseCommandLine(const QStringList &arguments);
