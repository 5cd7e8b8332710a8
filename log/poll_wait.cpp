/*
 * Sums up the polls of one wait whose lines were left out. Each Poll guard opens a poll when it is
 * built and closes it when it is destroyed. end() reports the wait and clears the count, so the
 * next poll starts a new wait. When leavesOutRepeats() is false, none of it does anything.
 */
#include "poll_wait.h"

#include "log_sink.h"
#include "repeated_lines.h"
#include "tavik_log.h"

namespace tavik
{
namespace
{

long long secondsOf(PollWait::Clock::duration d)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

} // namespace

PollWait::PollWait(const char *who, const char *awaited, Clock::duration summaryEvery)
    : m_who(who), m_awaited(awaited), m_summaryEvery(summaryEvery)
{
}

PollWait::Poll::Poll(PollWait &wait) : m_wait(wait)
{
    m_wait.pollBegins();
}

PollWait::Poll::~Poll()
{
    m_wait.pollEnded();
}

void PollWait::pollBegins()
{
    if (!leavesOutRepeats()) {
        return;
    }
    // A count of zero marks the first poll of a wait: the clocks restart and beginPoll is told to
    // write this poll whole.
    if (m_polls == 0) {
        m_start = Clock::now();
        m_lastSummary = m_start;
        m_leftOut = false;
    }
    beginPoll(m_polls == 0);
}

void PollWait::pollEnded()
{
    if (!leavesOutRepeats()) {
        return;
    }
    m_leftOut = endPoll() || m_leftOut;
    ++m_polls;
    const Clock::time_point now = Clock::now();
    // With summaryEvery at 30 s, a wait that left lines out writes a detail line at most once per
    // 30 s, counted from the wait's start.
    if (m_leftOut && now - m_lastSummary >= m_summaryEvery) {
        m_lastSummary = now;
        TAVIK_DBG("%s waiting for %s. polls=%d seconds=%lld.\n", m_who, m_awaited, m_polls,
                  secondsOf(now - m_start));
    }
}

void PollWait::end(const char *how)
{
    if (leavesOutRepeats() && m_leftOut) {
        TAVIK_INF("%s wait for %s ended by %s. polls=%d seconds=%lld.\n", m_who, m_awaited, how,
                  m_polls, secondsOf(Clock::now() - m_start));
    }
    m_polls = 0;
    m_leftOut = false;
}

} // namespace tavik
