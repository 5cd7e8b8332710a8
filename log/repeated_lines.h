#pragma once

// Telling the lines of a touch poll that repeat the poll before it, on the
// thread that polls, without formatting them. A line is known by its
// statement (the line number) and the values it carries; only numbers can be
// compared, so a line with a text or a pointer never repeats. From the first
// line of a poll that does not repeat the line at the same place in the poll
// before, every line of that poll is written.

#include "log_sink.h"

#include <cstdint>
#include <type_traits>

namespace tavik
{

struct LineKey {
    uint64_t hash = 0;
    bool comparable = true;
};

namespace detail
{

constexpr uint64_t mix(uint64_t hash, uint64_t value)
{
    // splitmix64's finaliser over the running hash and the next value.
    uint64_t z = hash ^ (value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

template <typename T> void add(LineKey &key, const T &value)
{
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        key.hash = mix(key.hash, static_cast<uint64_t>(value));
    } else {
        key.comparable = false;
    }
}

// This thread is inside a poll whose repeated lines are left out.
bool inPoll();
// Notes the line as the next one of the poll; true when it is left out.
bool leaveOut(Level level, const LineKey &key);

} // namespace detail

template <typename... Args> LineKey lineKey(int line, const Args &...args)
{
    LineKey key;
    key.hash = detail::mix(0, static_cast<uint64_t>(line));
    (detail::add(key, args), ...);
    return key;
}

// Whether the line is left out; costs one check outside a poll. Only detail
// (Level::Debug) is ever left out.
template <typename... Args> bool leftOut(Level level, int line, const Args &...args)
{
    return detail::inPoll() && detail::leaveOut(level, lineKey(line, args...));
}

// The lines this thread writes from now on form one poll, compared with the
// poll before it; `first` starts a wait, whose first poll is written whole.
void beginPoll(bool first);
// Ends the poll; returns whether any of its lines was left out.
bool endPoll();

} // namespace tavik
