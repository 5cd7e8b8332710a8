#pragma once

// The benchmark's command line.

#include <string>

namespace bench
{

struct Options {
    bool quick = false;
    bool peer = false; // also measure fprintd beside the service
    int runs = 10;
    int ops = 1000;
    int verifyCycles = 100;
    int cpuWindowSeconds = 10;
    int propertyReads = 1000;
    // The Qt 6 build's service, measured in turns with the one built here.
    std::string qt6Service;
    std::string out;
    std::string label = "x86-64";
};

const Options &options();
// Reads the arguments gtest left over; false (after printing the usage) on
// one it does not know.
bool parseOptions(int argc, char **argv);

} // namespace bench
