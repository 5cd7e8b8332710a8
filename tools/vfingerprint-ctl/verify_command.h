#pragma once

#include <QString>

#include <chrono>

class InterruptNotifier;
class ServiceLink;

// Claims `id`, verifies the finger laid on the sensor and prints the
// outcome; returns the exit status.
int runVerify(ServiceLink &link, InterruptNotifier &interrupts, const QString &id,
              const QString &finger, std::chrono::seconds timeout);
