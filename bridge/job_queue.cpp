#include "job_queue.h"

#include <memory>

namespace bridge
{

void JobQueue::push(Job job)
{
    m_waiting.push_back(std::move(job));
    runNext();
}

void JobQueue::runNext()
{
    if (m_running || m_waiting.empty()) {
        return;
    }
    m_running = true;
    Job job = std::move(m_waiting.front());
    m_waiting.pop_front();
    // A job that calls done twice ends only once.
    auto finished = std::make_shared<bool>(false);
    job([this, finished] {
        if (*finished) {
            return;
        }
        *finished = true;
        m_running = false;
        runNext();
    });
}

} // namespace bridge
