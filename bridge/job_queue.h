#pragma once

// The device's work on the service, one job at a time: each job may wait for
// several replies and says when it is done; the next starts only then. So two
// clients' requests never interleave their calls to the service.

#include <deque>
#include <functional>

namespace bridge
{

class JobQueue
{
public:
    using Done = std::function<void()>;
    using Job = std::function<void(Done done)>;

    void push(Job job);
    bool idle() const { return !m_running && m_waiting.empty(); }

private:
    void runNext();

    std::deque<Job> m_waiting;
    bool m_running = false;
};

} // namespace bridge
