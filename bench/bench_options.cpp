/*
 * Parses the benchmark's own arguments into one global Options that options() exposes read-only.
 * Arguments are applied in order, so --quick sets runs, ops, verify cycles, the CPU window and
 * property reads, and a later --runs or --ops overrides those, while an earlier one is overwritten
 * by --quick. A flag whose value is missing reads an empty string; for --runs and --ops that
 * becomes 0 and is clamped to 1.
 */
#include "bench_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bench
{
namespace
{

Options g_options;

} // namespace

const Options &options()
{
    return g_options;
}

bool parseOptions(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--quick") {
            g_options.quick = true;
            g_options.runs = 3;
            g_options.ops = 100;
            g_options.verifyCycles = 20;
            g_options.cpuWindowSeconds = 3;
            g_options.propertyReads = 200;
        } else if (a == "--peer") {
            g_options.peer = true;
        } else if (a == "--runs") {
            g_options.runs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--ops") {
            g_options.ops = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--qt6") {
            g_options.qt6Service = value();
        } else if (a == "--out") {
            g_options.out = value();
        } else if (a == "--label") {
            g_options.label = value();
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--peer] [--qt6 SERVICE] [--runs N] [--ops N] "
                         "[--out FILE] [--label TEXT] [gtest flags]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

} // namespace bench
