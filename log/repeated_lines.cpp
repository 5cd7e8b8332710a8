#include "repeated_lines.h"

#include <array>
#include <cstddef>

namespace tavik
{
namespace
{

// A poll writes about twenty lines; the lines after the first 64 of a poll
// are always written.
constexpr size_t kKeptLines = 64;

struct PollLines {
    bool open = false;
    bool differs = false; // a line of this poll did not repeat: the rest is written
    bool leftOut = false; // a line of this poll was left out
    size_t next = 0;      // place of the next line in this poll
    size_t previous = 0;  // lines kept of the poll before
    std::array<LineKey, kKeptLines> lines{}; // the poll before's, replaced as this one goes
};

thread_local PollLines t_poll;

bool same(const LineKey &a, const LineKey &b)
{
    return a.comparable && b.comparable && a.hash == b.hash;
}

} // namespace

namespace detail
{

bool inPoll()
{
    return t_poll.open;
}

bool leaveOut(Level level, const LineKey &key)
{
    PollLines &poll = t_poll;
    const size_t place = poll.next++;
    if (place >= kKeptLines) {
        poll.differs = true;
        return false;
    }
    if (poll.differs || place >= poll.previous || !same(poll.lines[place], key)) {
        poll.differs = true;
    }
    poll.lines[place] = key;
    const bool out = !poll.differs && level == Level::Debug;
    poll.leftOut = poll.leftOut || out;
    return out;
}

} // namespace detail

void beginPoll(bool first)
{
    PollLines &poll = t_poll;
    poll.open = true;
    poll.differs = first;
    poll.leftOut = false;
    poll.next = 0;
    if (first) {
        poll.previous = 0;
    }
}

bool endPoll()
{
    PollLines &poll = t_poll;
    poll.open = false;
    poll.previous = poll.next < kKeptLines ? poll.next : kKeptLines;
    return poll.leftOut;
}

} // namespace tavik
