#include "match_flag.h"
#include "match_thread.h"
#include "poll_wait.h"
#include "sensor_commands.h"
#include "sensor_lock.h"
#include "tavik_log.h"
#include "usb_device.h"
#include "worker_timeouts.h"

#include <QByteArray>
#include <algorithm>
#include <libusb.h>

namespace
{

constexpr int kMatchAttempts = 3;

enum class MatchState { Preparing, WaitingForTouch, Matching, Ended };

// One run of the verification worker, one method per state; each returns the
// state that follows.
class MatchRun
{
public:
    MatchRun(MatchThread &thread, const QString &id) : m_thread(thread), m_id(id) {}

    void run()
    {
        MatchState state = MatchState::Preparing;
        while (state != MatchState::Ended) {
            switch (state) {
            case MatchState::Preparing:
                state = prepare();
                break;
            case MatchState::WaitingForTouch:
                state = pollTouch();
                break;
            case MatchState::Matching:
                state = matchOnce();
                break;
            case MatchState::Ended:
                break;
            }
        }
    }

private:
    MatchState prepare()
    {
        int ret = fp_init();
        TAVIK_DBG("MatchThread::run() fp_init() ret=%d.\n", ret);
        if (ret != 0) {
            return MatchState::Ended;
        }
        // Failures of these three are not acted upon: a dongle that has gone is
        // reported by the first touch poll.
        ret = tvfp_reset();
        TAVIK_DBG("MatchThread::run() tvfp_reset ret=%d.\n", ret);
        if (m_thread.NeedToExit()) {
            return MatchState::Ended;
        }
        ret = tvfp_get_sensor_info();
        TAVIK_DBG("MatchThread::run() tvfp_get_sensor_info ret=%d.\n", ret);
        if (m_thread.NeedToExit()) {
            return MatchState::Ended;
        }
        ret = tvfp_get_enroll_ids();
        TAVIK_DBG("MatchThread::run() tvfp_get_enroll_ids ret=%d.\n", ret);
        if (m_thread.NeedToExit()) {
            return MatchState::Ended;
        }
        if (g_enrolled_cnt == 0) {
            TAVIK_INF("MatchThread::run() g_enrolled_cnt=%d.\n", g_enrolled_cnt);
            return MatchState::Ended;
        }
        return MatchState::WaitingForTouch;
    }

    // One poll; the sensor exchange paces the loop. A poll without a touch
    // looks at the stop flag twice.
    MatchState pollTouch()
    {
        bool touched = false;
        int ret = 0;
        {
            const tavik::PollWait::Poll poll = m_touchWait.poll();
            ret = tvfp_is_touched(&touched);
            TAVIK_DBG("MatchThread::run() touch=%d ret=%d.\n", touched ? 1 : 0, ret);
        }
        if (ret == LIBUSB_ERROR_NO_DEVICE) {
            m_touchWait.end("device disconnection");
            return deviceGone();
        }
        if (m_thread.NeedToExit() || (!touched && m_thread.NeedToExit())) {
            m_touchWait.end("stop");
            return MatchState::Ended;
        }
        if (!touched) {
            return MatchState::WaitingForTouch;
        }
        m_touchWait.end("touch");
        return MatchState::Matching;
    }

    // One match attempt; the touch seen before serves all attempts.
    MatchState matchOnce()
    {
        const int ret = tvfp_match();
        const std::string passName = name_field_text(s_match_pass_name);
        TAVIK_DBG("MatchThread::run() ret=%d s_match_pass_name=%s g_bMatchStatus=%d.\n", ret,
                  passName.c_str(), g_bMatchStatus ? 1 : 0);
        if (ret == LIBUSB_ERROR_NO_DEVICE) {
            return deviceGone();
        }
        if (m_thread.NeedToExit()) {
            return MatchState::Ended;
        }
        if (g_bMatchStatus && belongsToUser(passName)) {
            TAVIK_INF("MatchThread::run() match pass.\n");
            TAVIK_INF("MatchThread::run() match pass. Unlock system.\n");
            return report(0);
        }
        if (++m_attempts < kMatchAttempts) {
            return MatchState::Matching;
        }
        TAVIK_INF("MatchThread::run() match not pass.\n");
        return report(1);
    }

    MatchState deviceGone()
    {
        TAVIK_ERR("MatchThread::run() end for device disconnection.\n");
        return report(4);
    }

    // The run stops heeding the flag before a client can see its result, so a
    // Verify that follows the result starts a run of its own.
    MatchState report(int code)
    {
        m_thread.setListening(false);
        Q_EMIT m_thread.MatchStatusSignal(m_id, code, QString());
        return MatchState::Ended;
    }

    // The dongle matches against every template it holds, whoever enrolled
    // it; for a named user only that user's fingers may pass. The names are
    // those read for the newest request this run serves.
    bool belongsToUser(const std::string &passName) const
    {
        if (m_id.isEmpty()) {
            return true;
        }
        const QByteArray name = QByteArray::fromStdString(passName);
        const QStringList userFingers = m_thread.userFingers();
        const bool own =
            std::any_of(userFingers.cbegin(), userFingers.cend(),
                        [&name](const QString &finger) { return finger.toUtf8() == name; });
        if (!own) {
            TAVIK_WRN("MatchThread::run() matched finger is not the user's. id=%s name=%s.\n",
                      m_id.toUtf8().constData(), passName.c_str());
        }
        return own;
    }

    MatchThread &m_thread;
    const QString m_id;
    int m_attempts = 0;
    tavik::PollWait m_touchWait{"MatchThread::run()", "a touch"};
};

} // namespace

bool MatchThread::NeedToExit()
{
    // The exchange keeps a Verify that arrived meanwhile (the flag back at 1)
    // from being swallowed by a stop acknowledgement.
    int32_t seen = g_bMatching.load();
    while (seen != 1) {
        if (g_bMatching.compare_exchange_weak(seen, 0)) {
            TAVIK_INF("Need to exist. g_bMatching=%d.\n", static_cast<int>(seen));
            return true;
        }
    }
    return false;
}

void MatchThread::run()
{
    SensorUse sensor(kWorkerReleaseWait);
    if (sensor.acquired()) {
        MatchRun(*this, strId).run();
    } else {
        TAVIK_ERR("MatchThread::run() sensor link busy.\n");
    }
    setListening(false);
}
