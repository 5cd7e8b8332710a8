#pragma once

// How every request that uses the dongle on the main thread begins, once the
// workers have ended: the sensor link is taken, the dongle looked for,
// opened and prepared (reset, sensor information, finger table), and what
// earlier changes left pending is settled. The dongle halves of changes then
// run on it; a name counts as "not on the dongle" only by a finger table that
// the dongle really sent.

#include "sensor_lock.h"

#include <QByteArray>

#include <optional>

// Each flow logs the preparation steps with its own texts (each takes the
// step's result as its one %d).
struct PreparationTexts {
    const char *fpInit; // nullptr: the result is not logged
    const char *reset;
    const char *sensorInfo; // nullptr: the flow sends no sensor information command
    const char *table;
};

enum class Settling {
    Always,      // prepared, and every pending record settled
    WhenPending, // prepared and settled only when a record is pending
};

class PreparedDongle
{
public:
    enum class State {
        Closed,   // not opened yet
        Busy,     // the sensor link stayed taken
        NoDevice, // no dongle at the presence check
        Failed,   // open, a preparation step or the settling failed
        Ready,
    };

    explicit PreparedDongle(const PreparationTexts &texts);
    PreparedDongle(const PreparedDongle &) = delete;
    PreparedDongle &operator=(const PreparedDongle &) = delete;

    // Takes the link and prepares the dongle; a second call returns the state
    // of the first. The link is held until the object goes.
    State open(Settling settling);
    State state() const { return m_state; }
    bool ready() const { return m_state == State::Ready; }

    // Dongle halves, while ready; `who` starts their log lines. A table read
    // counts only with the reply and its success status word.
    bool readTable(const char *who);
    bool tableRead() const { return m_tableRead; }
    // Whether the table as last read holds a template of that name.
    bool holds(const QByteArray &name) const;
    void resetAndReadInfo(const char *who);

    enum class Sent {
        Done,        // the command was carried out: its reply came
        NotThere,    // the table read holds no such template
        Unconfirmed, // no reply, or the dongle went away
    };
    // Delete the first template of the name; rename the first template of
    // `from` to `to`. Each needs a table read and leaves it to be read again.
    Sent deleteTemplate(const QByteArray &name, const char *who);
    Sent renameTemplate(const QByteArray &from, const QByteArray &to, const char *who);

private:
    bool prepare();
    Sent sent(int ret);

    PreparationTexts m_texts;
    std::optional<SensorUse> m_use;
    State m_state = State::Closed;
    bool m_tableRead = false;
};
