// placeholder: replaced by the sensor link implementation
#include "sensor_lock.h"
SensorUse::SensorUse(std::chrono::milliseconds) : m_acquired(true) {}
SensorUse::~SensorUse() {}
