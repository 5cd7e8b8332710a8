#pragma once

// Every method call on the test's bus, as dbus-monitor (a bus monitor) saw
// it: who called which member of whom, and the first argument when it is a
// string. Tells what the module asked, in order, whichever name it used for
// the service.

#include "child_process.h"

#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace pamtest
{

struct SeenCall {
    std::string sender;
    std::string destination;
    std::string member;
    std::string firstString;
};

class CallMonitor
{
public:
    // Starts monitoring; false when the monitor did not come up.
    bool start(const QString &busAddress, const std::string &logPath);
    // Waits until the monitor has seen everything sent on the bus before.
    // `ask` sends a harmless call whose first argument is the given marker.
    bool sync(const std::function<void(const QString &marker)> &ask);
    std::vector<SeenCall> calls() const; // markers left out
    void stop();

private:
    e2e::ChildProcess m_process;
    std::string m_log;
    int m_markers = 0;
};

} // namespace pamtest
