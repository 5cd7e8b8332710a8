#pragma once

#include <QString>

#include <cstdio>
#include <optional>

// Enrollment progress on standard output: one bar redrawn in place on a
// terminal, one line per step otherwise (logs, pipes).
class ProgressBar
{
public:
    explicit ProgressBar(std::FILE *out);
    void show(std::optional<int> percent);
    // Ends the bar's line, if one is open, before other output.
    void finish();

private:
    std::FILE *out_;
    bool terminal_;
    bool lineOpen_ = false;
};

QString progressBarLine(int percent);
