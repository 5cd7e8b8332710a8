#pragma once

#include <QString>

#include <chrono>

class InterruptNotifier;
class ServiceLink;

// Enrolls a finger for `id` under `name`, showing the progress; returns the
// exit status.
int runEnroll(ServiceLink &link, InterruptNotifier &interrupts, const QString &id,
              const QString &name, std::chrono::seconds timeout);
