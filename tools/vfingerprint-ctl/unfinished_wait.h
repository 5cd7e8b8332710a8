#pragma once

#include "status_waiter.h"

#include <QString>

#include <chrono>

class ServiceLink;

// Ends an enroll or verify that got no final status: on a timeout or Ctrl-C
// the service is told to stop (`stopMethod`); returns the exit status.
int endUnfinished(ServiceLink &link, StatusWaiter::Event::Kind why, const QString &stopMethod,
                  const QString &operation, std::chrono::seconds timeout);
