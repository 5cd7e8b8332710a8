/*
 * Wraps the module's own sd-bus connection. call() sends a method call and routes its reply to a
 * PendingCall, and send() sends one without asking for a reply. step() either dispatches one
 * message or polls the bus descriptor together with the interrupt watch. The templated wait loops
 * call step() until their condition holds, so every reply handler and signal callback runs inside
 * a step.
 */
#include "bus_link.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

namespace vfp
{

uint64_t monotonicUsec()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 500000 ns give 2000500 µs.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t deadlineAfterMs(uint64_t ms)
{
    return monotonicUsec() + ms * 1000u;
}

const char *waitEndName(WaitEnd end)
{
    switch (end) {
    case WaitEnd::Done:
        return "done";
    case WaitEnd::TimedOut:
        return "timed out";
    case WaitEnd::Interrupted:
        return "interrupted";
    case WaitEnd::Lost:
        return "connection lost";
    }
    return "?";
}

PendingCall::~PendingCall()
{
    sd_bus_slot_unref(m_slot);
    sd_bus_message_unref(m_reply);
}

bool PendingCall::failed() const
{
    return m_reply != nullptr && sd_bus_message_is_method_error(m_reply, nullptr) > 0;
}

const char *PendingCall::errorName() const
{
    const sd_bus_error *error = m_reply ? sd_bus_message_get_error(m_reply) : nullptr;
    return error && error->name ? error->name : "";
}

void PendingCall::setOnReply(void (*onReply)(void *), void *context)
{
    m_onReply = onReply;
    m_context = context;
}

// Takes its own reference on the reply so that it outlives the dispatch; the destructor drops it.
// The hook runs here, inside sd_bus_process, before any later message is dispatched.
int PendingCall::handle(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *self = static_cast<PendingCall *>(userdata);
    self->m_reply = sd_bus_message_ref(reply);
    if (self->m_onReply != nullptr) {
        self->m_onReply(self->m_context);
    }
    return 0;
}

BusLink::~BusLink()
{
    if (m_bus != nullptr) {
        sd_bus_flush_close_unref(m_bus);
    }
}

bool BusLink::open()
{
    return sd_bus_open_system(&m_bus) >= 0;
}

bool BusLink::call(sd_bus_message *call, PendingCall &pending, uint64_t timeoutUsec)
{
    // A null call, as newCall returns when building fails, counts as a send failure. The call's
    // reference is dropped either way, so the caller must not unref it.
    const int r = call ? sd_bus_call_async(m_bus, &pending.m_slot, call, &PendingCall::handle,
                                           &pending, timeoutUsec)
                       : -EINVAL;
    sd_bus_message_unref(call);
    return r >= 0;
}

bool BusLink::send(sd_bus_message *call)
{
    const int r = call ? sd_bus_message_set_expect_reply(call, 0) : -EINVAL;
    const bool sent = r >= 0 && sd_bus_send(m_bus, call, nullptr) >= 0;
    sd_bus_message_unref(call);
    return sent;
}

WaitEnd BusLink::step(uint64_t deadline, InterruptWatch &watch)
{
    // A positive return means a message was handled; Done then makes the caller check its
    // condition again before waiting.
    const int processed = sd_bus_process(m_bus, nullptr);
    if (processed < 0) {
        return WaitEnd::Lost;
    }
    if (processed > 0) {
        return WaitEnd::Done;
    }
    const int events = sd_bus_get_events(m_bus);
    if (events < 0) {
        return WaitEnd::Lost;
    }
    uint64_t until = deadline;
    uint64_t busTimeout = UINT64_MAX;
    if (sd_bus_get_timeout(m_bus, &busTimeout) >= 0 && busTimeout < until) {
        until = busTimeout;
    }
    const uint64_t now = monotonicUsec();
    // Rounds up, so the wait never ends before `until`: 1500 µs left gives 2 ms. A past deadline
    // gives 0, which is a plain check.
    const int waitMs = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;

    pollfd fds[2] = {{sd_bus_get_fd(m_bus), static_cast<short>(events), 0},
                     {watch.fd(), POLLIN, 0}};
    // The watch joins only when it has a descriptor. An EINTR from poll counts as another look,
    // not a lost link.
    const int ready = poll(fds, watch.fd() >= 0 ? 2 : 1, waitMs);
    if (ready < 0 && errno != EINTR) {
        return WaitEnd::Lost;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0 && watch.interrupted()) {
        return WaitEnd::Interrupted;
    }
    return WaitEnd::Done;
}

} // namespace vfp
