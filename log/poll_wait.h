#pragma once

// A wait made of touch polls: for a finger on the sensor, or for the finger
// to lift. Ten polls a second write some twenty lines each; under the journal
// that would be hundreds of entries a second for as long as a lock screen or
// a sudo waits. So there, the first poll of a wait is written whole, and a
// later poll writes nothing as long as each of its lines repeats the line at
// the same place in the poll before it (same statement, same values); from
// its first line that does not, the rest of that poll is written, so a
// finger found, a failed transfer or a strange reply still shows in full.
// What was left out is summed up: every 30 s the polls so far (detail), and
// when the wait ends, how it ended (info). Anywhere but the journal, and
// with every line asked for, polls are written whole and nothing is summed
// up.

#include <chrono>

namespace tavik
{

class PollWait
{
public:
    using Clock = std::chrono::steady_clock;

    // `who` begins the summary lines ("MatchThread::run()"), `awaited` names
    // what the wait is for ("a touch").
    PollWait(const char *who, const char *awaited,
             Clock::duration summaryEvery = std::chrono::seconds(30));

    // The lines written while it lives are one poll of the wait.
    class Poll
    {
    public:
        explicit Poll(PollWait &wait);
        ~Poll();
        Poll(const Poll &) = delete;
        Poll &operator=(const Poll &) = delete;

    private:
        PollWait &m_wait;
    };

    [[nodiscard]] Poll poll() { return Poll(*this); }

    // The wait is over, for the reason `how` names ("touch", "stop"); the
    // next poll begins a new wait.
    void end(const char *how);

private:
    void pollBegins();
    void pollEnded();

    const char *const m_who;
    const char *const m_awaited;
    const Clock::duration m_summaryEvery;
    int m_polls = 0;
    bool m_leftOut = false; // a line of this wait was left out
    Clock::time_point m_start;
    Clock::time_point m_lastSummary;
};

} // namespace tavik
