#include "sensor_lock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace
{

std::timed_mutex g_sensorUseMutex;
// The thread holding the lease: a second use begun inside one's own use is
// refused at once rather than locking a mutex the thread already owns.
std::atomic<std::thread::id> g_sensorUseOwner{};

bool acquire(std::chrono::milliseconds wait)
{
    if (g_sensorUseOwner.load() == std::this_thread::get_id()) {
        return false;
    }
    if (!g_sensorUseMutex.try_lock_for(wait)) {
        return false;
    }
    g_sensorUseOwner.store(std::this_thread::get_id());
    return true;
}

} // namespace

SensorUse::SensorUse(std::chrono::milliseconds wait) : m_acquired(acquire(wait)) {}

SensorUse::~SensorUse()
{
    if (m_acquired) {
        g_sensorUseOwner.store(std::thread::id());
        g_sensorUseMutex.unlock();
    }
}
