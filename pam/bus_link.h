#pragma once

// The module's own connection to the system bus, for one authentication:
// opened with sd_bus_open_system (never the process's shared connection;
// DBUS_SYSTEM_BUS_ADDRESS counts where libsystemd honours it, i.e. not in
// setuid programs), closed before the module returns. All waiting happens in
// one loop that also sees Ctrl-C and the deadline.

#include "interrupt_watch.h"
#include "service_names.h"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace vfp
{

// CLOCK_MONOTONIC in microseconds, as sd-bus counts.
uint64_t monotonicUsec();
uint64_t deadlineAfterMs(uint64_t ms);

enum class WaitEnd { Done, TimedOut, Interrupted, Lost };
const char *waitEndName(WaitEnd end); // for the debug log

// A method call in flight. Its reply (or error) is kept until the object
// goes; destroying it earlier drops the reply handler, so a late reply
// never reaches a finished step.
class PendingCall
{
public:
    PendingCall() = default;
    ~PendingCall();
    PendingCall(const PendingCall &) = delete;
    PendingCall &operator=(const PendingCall &) = delete;

    bool answered() const { return m_reply != nullptr; }
    bool failed() const; // an error reply, a local timeout included
    const char *errorName() const;
    sd_bus_message *reply() const { return m_reply; }
    // Called once the reply is in, before anything that arrives after it.
    void setOnReply(void (*onReply)(void *), void *context);

private:
    friend class BusLink;
    static int handle(sd_bus_message *reply, void *userdata, sd_bus_error *error);

    sd_bus_slot *m_slot = nullptr;
    sd_bus_message *m_reply = nullptr;
    void (*m_onReply)(void *) = nullptr;
    void *m_context = nullptr;
};

class BusLink
{
public:
    BusLink() = default;
    ~BusLink(); // flushes what is queued (a StopVerify), then closes
    BusLink(const BusLink &) = delete;
    BusLink &operator=(const BusLink &) = delete;

    bool open(); // false: no system bus to connect to
    sd_bus *bus() const { return m_bus; }

    // A new method call with `types`/`args` appended (as for
    // sd_bus_message_append); nullptr when it cannot be built.
    template <typename... Args>
    sd_bus_message *newCall(const char *destination, const char *path, const char *interface,
                            const char *member, const char *types, Args... args)
    {
        sd_bus_message *call = nullptr;
        if (sd_bus_message_new_method_call(m_bus, &call, destination, path, interface, member) <
            0) {
            return nullptr;
        }
        if (sd_bus_message_append(call, types, args...) < 0) {
            return sd_bus_message_unref(call);
        }
        return call;
    }
    template <typename... Args>
    sd_bus_message *busDaemonCall(const char *member, const char *types, Args... args)
    {
        return newCall(kBusDaemon, kBusDaemonPath, kBusDaemon, member, types, args...);
    }

    // Sends `call` (a new method call; its reference is dropped) and routes
    // the reply to `pending`. False when it could not be sent.
    bool call(sd_bus_message *call, PendingCall &pending, uint64_t timeoutUsec);
    // Sends a method call without asking for a reply.
    bool send(sd_bus_message *call);

    // Dispatches bus traffic until `done()` holds, the deadline passes, SIGINT
    // is seen or the connection breaks.
    template <typename Done> WaitEnd waitUntil(Done done, uint64_t deadline, InterruptWatch &watch)
    {
        for (;;) {
            if (done()) {
                return WaitEnd::Done;
            }
            if (monotonicUsec() >= deadline) {
                return WaitEnd::TimedOut;
            }
            const WaitEnd end = step(deadline, watch);
            if (end != WaitEnd::Done) {
                return end;
            }
        }
    }

    // The step every call takes: sends `call` (as call() does), then
    // dispatches until its answer (a reply or an error) is in or `done()`
    // holds, as waitUntil() does. A call that could not be sent counts as a
    // lost connection.
    template <typename Done>
    WaitEnd callAndWait(sd_bus_message *call, PendingCall &pending, uint64_t replyTimeoutUsec,
                        uint64_t deadline, InterruptWatch &watch, Done done)
    {
        if (!this->call(call, pending, replyTimeoutUsec)) {
            return WaitEnd::Lost;
        }
        return waitUntil([&] { return pending.answered() || done(); }, deadline, watch);
    }

private:
    // Dispatches one message, or waits for traffic when none is queued.
    // Done means "look again".
    WaitEnd step(uint64_t deadline, InterruptWatch &watch);

    sd_bus *m_bus = nullptr;
};

} // namespace vfp
