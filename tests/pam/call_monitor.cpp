/*
 * Records each method call on the test's bus by running dbus-monitor into a log file, then rereads
 * that whole file whenever asked. sync proves the log is current by sending a numbered marker call
 * and waiting for it to appear. calls turns the log into a list of SeenCall entries and drops the
 * marker calls, so the markers never show up in a test's results.
 */
#include "call_monitor.h"

#include "test_timeouts.h"

#include <QCoreApplication>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace pamtest
{
namespace
{

const std::string kMarkerPrefix = "vfp.monitor.marker";

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

bool CallMonitor::start(const QString &busAddress, const std::string &logPath)
{
    m_log = logPath;
    // The monitor runs without LD_PRELOAD, so whatever the test preloads is not loaded into it.
    return m_process.start(
        {"dbus-monitor", "--address", busAddress.toStdString(), "type='method_call'"},
        e2e::environmentWithout({"LD_PRELOAD"}), logPath);
}

bool CallMonitor::sync(const std::function<void(const QString &)> &ask)
{
    // Each sync uses a new marker, so a marker from an earlier sync cannot satisfy this one. The
    // third sync, for example, looks for "vfp.monitor.marker3".
    const std::string marker = kMarkerPrefix + std::to_string(++m_markers);
    const auto deadline = std::chrono::steady_clock::now() + timeouts::kCall;
    // The monitor may still be connecting: ask again until it shows.
    while (std::chrono::steady_clock::now() < deadline && m_process.running()) {
        ask(QString::fromStdString(marker));
        // Each ask waits up to 20 × 10 ms, about 200 ms, before asking again, and keeps Qt events
        // moving in between.
        for (int i = 0; i < 20; ++i) {
            // The marker is matched with its quotes so that "vfp.monitor.marker1" is not found
            // inside "vfp.monitor.marker12".
            if (readAll(m_log).find('"' + marker + '"') != std::string::npos) {
                return true;
            }
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return false;
}

std::vector<SeenCall> CallMonitor::calls() const
{
    static const std::regex header(
        R"(^method call time=\S+ sender=(\S+) -> destination=(\S+) serial=\S+ path=[^;]*; )"
        R"(interface=[^;]*; member=(\S+))");
    static const std::regex firstString(R"re(^   string "(.*)"$)re");
    std::vector<SeenCall> out;
    std::istringstream lines(readAll(m_log));
    std::string line;
    bool wantArg = false;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, header)) {
            out.push_back({m[1], m[2], m[3], {}});
            wantArg = true;
            continue;
        }
        // Only the line right after the header holds the first argument.
        if (wantArg && std::regex_match(line, m, firstString)) {
            out.back().firstString = m[1];
        }
        wantArg = false;
    }
    std::vector<SeenCall> kept;
    for (const SeenCall &c : out) {
        // This is a prefix test, since rfind at position 0 only matches at the start.
        if (c.firstString.rfind(kMarkerPrefix, 0) != 0) {
            kept.push_back(c);
        }
    }
    return kept;
}

void CallMonitor::stop()
{
    m_process.stop(timeouts::kStop);
}

} // namespace pamtest
