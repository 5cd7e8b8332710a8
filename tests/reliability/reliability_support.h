#pragma once

// Shared pieces of the long-running end-to-end checks: the dongle's
// instruction bytes, the service's process figures, the sanitizer report
// check and waits for the end of a worker run.

#include "instructions.h"
#include "service_fixture.h"

#include <QDBusMessage>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace rel
{

using namespace sim::ins;

// Final codes of a worker run (progress is 2).
inline bool isFinalEnrollCode(int code)
{
    return code == 0 || code == 1 || code == 4;
}

std::vector<e2e::BusSignal> only(const std::vector<e2e::BusSignal> &all, const char *member);

// Resident set size in KiB and the number of open descriptors of a process.
long residentKiB(qint64 pid);
int openDescriptors(qint64 pid);

// The first lines of a sanitizer or runtime error report in a log, or an empty
// string when there is none.
QString sanitizerReport(const QString &log);

// The service's own threads' log lines carry no order guarantees with the bus;
// this counts a text's occurrences in the log.
int occurrences(const QString &log, const QString &text);

} // namespace rel

namespace rel
{

// How long a bounded run lasts: VFP_RELIABILITY_SECONDS, else `fallback`.
std::chrono::seconds runLength(int fallback);

} // namespace rel

namespace rel
{

// Whole operations run to their end, for the soak and leak runs.
class CycleFixture : public e2e::ServiceFixture
{
protected:
    // The dongle holds "keep"; a finger matching it lies on the sensor.
    void prepareCycles();
    // One verification that passes.
    void verifyCycle();
    // One enrollment (two touches) that completes, then its deletion.
    void enrollDeleteCycle(int serial);
};

} // namespace rel
