#pragma once

#include <QString>

// One line of the command's output on standard output, flushed at once so
// the progress and outcome show up in order through pipes too.
void printLine(const QString &text);
