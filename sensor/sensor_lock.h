#pragma once

#include <chrono>

// One user of the sensor link at a time: a use runs from the teardown at its
// start to its last command, and holds this lease throughout. Acquisition is
// always bounded. A thread that already holds the lease cannot take it a
// second time: that attempt fails at once.
class SensorUse
{
public:
    explicit SensorUse(std::chrono::milliseconds wait);
    ~SensorUse();
    SensorUse(const SensorUse &) = delete;
    SensorUse &operator=(const SensorUse &) = delete;

    bool acquired() const { return m_acquired; }

private:
    bool m_acquired;
};
