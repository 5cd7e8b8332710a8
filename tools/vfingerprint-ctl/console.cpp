/*
 * Encodes each line in the local 8-bit encoding before writing and flushing it.
 */
#include "console.h"

#include <cstdio>

void printLine(const QString &text)
{
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}
