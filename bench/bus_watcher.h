#pragma once

// A second client of the benchmark's bus on a thread of its own, so that the
// moment a signal arrives is taken when it arrives, whatever the benchmark's
// main thread is doing (blocking bus calls do not dispatch signals).

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace bench
{

using Clock = std::chrono::steady_clock;

struct SeenSignal {
    Clock::time_point at;
    QString member; // EnrollStatus, VerifyStatus, or NameOwnerChanged
    int code = 0;   // for NameOwnerChanged: 1 when the name got an owner
    QString msg;    // for NameOwnerChanged: the name
};

class SignalStamper : public QObject
{
    Q_OBJECT
public:
    std::vector<SeenSignal> seen() const;
    void clear();

public Q_SLOTS:
    void onStatus(const QDBusMessage &message);
    void onNameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    void add(SeenSignal s);
    mutable std::mutex m_mutex;
    std::vector<SeenSignal> m_seen;
};

class BusWatcher
{
public:
    explicit BusWatcher(const QString &busAddress);
    ~BusWatcher();
    BusWatcher(const BusWatcher &) = delete;
    BusWatcher &operator=(const BusWatcher &) = delete;

    bool connected() const { return m_connected; }
    std::vector<SeenSignal> seen() const { return m_stamper->seen(); }
    void clear() { m_stamper->clear(); }
    // Waits (also dispatching the main thread's events) until `done` holds
    // for the signals seen so far; false on timeout.
    bool waitFor(const std::function<bool(const std::vector<SeenSignal> &)> &done,
                 std::chrono::milliseconds timeout) const;

private:
    QThread m_thread;
    std::unique_ptr<SignalStamper> m_stamper;
    QString m_connectionName;
    bool m_connected = false;
};

} // namespace bench
