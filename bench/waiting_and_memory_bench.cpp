// CPU and property reads while idle and while a worker waits for a touch;
// resident memory after start and after many operations.

#include "bench_fixture.h"
#include "bench_options.h"
#include "bus_names.h"
#include "instructions.h"

#include <QCoreApplication>

namespace bench
{

using sim::ins::kTouchPoll;

TEST_F(Bench, WaitingAndIdle)
{
    // Each of the three CPU windows lasts the configured number of seconds. The preceding second
    // of idling keeps start-up work out of the first window.
    const milliseconds window(options().cpuWindowSeconds * 1000);
    idle(milliseconds(1000));
    figures().memory.emplace_back("after start", memory(pid()));
    figures().cpu.push_back(cpuOver("idle after start", window));
    figures().propertyMs.emplace_back("idle", propertyReads(options().propertyReads));

    dongle().addTemplate(0, "v1");
    // The frame count is taken before Verify, so awaitFrames counts only the polls this
    // verification sends.
    const size_t from = m_frames->size();
    if (!replied(call(QStringLiteral("Verify"), {QStringLiteral("v1")}), "Verify")) {
        return;
    }
    // Three touch polls show that the worker's loop is running before the CPU window begins.
    if (!awaitFrames(from, kTouchPoll, 3)) {
        problem("the verification worker does not poll");
        return;
    }
    figures().cpu.push_back(cpuOver("worker waiting for a touch", window));
    figures().propertyMs.emplace_back("worker polling for a touch",
                                      propertyReads(options().propertyReads));
    // Ending the verification lets the last window measure idle CPU again.
    call(QStringLiteral("StopVerify"));
    idle(milliseconds(1000));
    figures().cpu.push_back(cpuOver("idle after StopVerify", window));
}

// Resident memory after start and after a number of operations: mostly bus
// calls that do not use the dongle, and every tenth one a DeleteFinger, a
// Verify or a StopVerify, which do.
TEST_F(Bench, MemoryAfterOperations)
{
    dongle().addTemplate(0, "m1");
    idle(milliseconds(1000));
    figures().memory.emplace_back("after start (memory run)", memory(pid()));
    int done = 0;
    for (int i = 0; i < options().ops; ++i) {
        QDBusMessage reply;
        // Nine of every ten calls leave the dongle alone. When i % 10 is 0, (i / 10) % 3 rotates
        // between DeleteFinger (i = 0), Verify (i = 10) and StopVerify (i = 20), then DeleteFinger
        // again at i = 30.
        switch (i % 10) {
        case 0:
            switch ((i / 10) % 3) {
            case 0:
                reply = call(QStringLiteral("DeleteFinger"), {kUser, QStringLiteral("none")});
                break;
            case 1:
                reply = call(QStringLiteral("Verify"), {QStringLiteral("m1")});
                break;
            default:
                reply = call(QStringLiteral("StopVerify"));
                break;
            }
            break;
        case 1:
        case 5:
            reply = call(QStringLiteral("ListFingers"), {kUser});
            break;
        case 2:
            reply = call(QStringLiteral("Claim"), {kUser, true});
            break;
        case 3:
            reply = call(QStringLiteral("addFingerSlot"),
                         {QStringLiteral("u2"), QStringLiteral("f%1").arg(i)});
            break;
        case 4:
            reply = call(QStringLiteral("DeleteAllFingers"), {QStringLiteral("u2")});
            break;
        case 6:
        case 8: {
            // Reads every property through the standard Properties interface instead of a call on
            // the service's own interface.
            QDBusMessage get = QDBusMessage::createMethodCall(
                e2e::kService, e2e::kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("GetAll"));
            get << e2e::kInterface;
            reply = bus().call(get, QDBus::Block, timeouts::kCall.count());
            break;
        }
        case 7:
            reply = call(QStringLiteral("SendMessage"), {2, 0, QStringLiteral("bench")});
            break;
        default:
            reply = call(QStringLiteral("StopEnroll"));
            break;
        }
        // The run stops at the first call without a reply. done then counts only the calls that
        // were answered, and the final label uses that count.
        if (!replied(reply, "an operation of the memory run")) {
            return;
        }
        ++done;
        QCoreApplication::processEvents();
    }
    // Ends any verification still running from the loop before the final memory reading.
    call(QStringLiteral("StopVerify"));
    idle(milliseconds(1000));
    figures().memory.emplace_back("after " + std::to_string(done) + " operations", memory(pid()));
}

} // namespace bench
