/*
 * Draws enrollment progress. Whether out is a terminal is decided once, at construction, and
 * lineOpen_ tracks a bar line that has no newline yet, so finish adds one only in that case.
 */
#include "progress_bar.h"

#include <QtGlobal>

#include <unistd.h>

namespace
{
constexpr int kWidth = 40;
}

QString progressBarLine(int percent)
{
    const int bounded = qBound(0, percent, 100);
    // Only the bar is clamped; the printed number is the raw value. For 55: 55*40/100 = 22 '#' and
    // 18 '-', then " 55%".
    const int filled = bounded * kWidth / 100;
    return QStringLiteral("[%1%2] %3%")
        .arg(QString(filled, QLatin1Char('#')))
        .arg(QString(kWidth - filled, QLatin1Char('-')))
        .arg(percent, 3);
}

ProgressBar::ProgressBar(std::FILE *out) : out_(out), terminal_(isatty(fileno(out)) == 1) {}

void ProgressBar::show(std::optional<int> percent)
{
    const QString line =
        percent ? progressBarLine(*percent) : QStringLiteral("one more touch accepted");
    const QByteArray bytes = line.toLocal8Bit();
    if (terminal_) {
        std::fprintf(out_, "\r%s", bytes.constData());
        lineOpen_ = true;
    } else {
        std::fprintf(out_, "%s\n", bytes.constData());
    }
    std::fflush(out_);
}

void ProgressBar::finish()
{
    if (lineOpen_)
        std::fputc('\n', out_);
    lineOpen_ = false;
    std::fflush(out_);
}
