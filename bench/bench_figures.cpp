/*
 * Holds the run's single Figures; problem() stores each text for the report and also fails the
 * running test without stopping it.
 */
#include "bench_figures.h"

#include <gtest/gtest.h>

namespace bench
{

Figures &figures()
{
    static Figures all;
    return all;
}

void problem(const std::string &text)
{
    figures().problems.push_back(text);
    ADD_FAILURE() << text;
}

void record(const std::string &name, const std::string &note, std::vector<OpRun> runs)
{
    figures().ops.push_back({name, note, std::move(runs)});
}

} // namespace bench
