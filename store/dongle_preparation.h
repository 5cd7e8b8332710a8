#pragma once

// How every request that uses the dongle on the main thread begins, after its
// presence check: open it, reset it, read the sensor information and the
// finger table. Each flow logs the steps with its own texts (each takes the
// step's result as its one %d).

struct PreparationTexts {
    const char *fpInit; // nullptr: the result is not logged
    const char *reset;
    const char *sensorInfo; // nullptr: the flow sends no sensor information command
    const char *table;
    bool stopAtFailure; // false: the reset, information and table results are only logged
};

// True when the flow may go on: the dongle is open and, with stopAtFailure,
// every step succeeded.
bool prepareDongle(const PreparationTexts &texts);
