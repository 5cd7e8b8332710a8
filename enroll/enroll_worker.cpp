#include "enroll_flag.h"
#include "enroll_thread.h"
#include "frame_exchange.h"
#include "poll_wait.h"
#include "sensor_commands.h"
#include "sensor_lock.h"
#include "status_messages.h"
#include "tavik_log.h"
#include "usb_device.h"
#include "worker_timeouts.h"

#include <QByteArray>

namespace
{

enum class EnrollState {
    Preparing,
    WaitingForTouch,
    EnrollStep,
    WaitingForLift,
    AfterLift,
    EndDecision,
    Cancelling,
    Completing,
    PreparationFailed, // reports "{"subcode":3}"
    NoFreeId,          // reports "{"subcode":4}"
    DeviceGone,        // reports "{ "subcode":3}"
    Ended,
};

// A reply that never came decodes as all zero: an empty finger table would
// hand out a slot that another user's template holds, and the cancel of that
// slot would wipe it.
bool replyArrived()
{
    if (reply_arrived()) {
        return true;
    }
    TAVIK_ERR("EnrollThread::run() no reply for cmd=0x%x.\n", static_cast<unsigned char>(g_cIns));
    return false;
}

// One run of the enrollment worker, one method per state; each returns the
// state that follows.
class EnrollRun
{
public:
    EnrollRun(EnrollThread &thread, const QString &id, const QString &finger)
        : m_thread(thread), m_id(id), m_finger(finger), m_fingerBytes(finger.toUtf8())
    {
    }

    void run(EnrollState state)
    {
        while (state != EnrollState::Ended) {
            state = step(state);
        }
    }

    // The dongle may hold the run's template (a step that may complete it
    // was sent), and it was not removed again.
    bool leftTemplate() const { return m_templateMayExist; }

private:
    EnrollState step(EnrollState state)
    {
        switch (state) {
        case EnrollState::Preparing:
            return prepare();
        case EnrollState::WaitingForTouch:
            return pollForTouch();
        case EnrollState::EnrollStep:
            return enrollStep();
        case EnrollState::WaitingForLift:
            return pollForLift();
        case EnrollState::AfterLift:
            return afterLift();
        case EnrollState::EndDecision:
            return g_bEnrolling ? EnrollState::Completing : EnrollState::Cancelling;
        case EnrollState::Cancelling:
            return cancel();
        case EnrollState::Completing:
            return complete();
        case EnrollState::PreparationFailed:
            return report(STATUS_FAILED, bodyOpenFailed());
        case EnrollState::NoFreeId:
            return report(STATUS_FAILED, bodyNoFreeId());
        case EnrollState::DeviceGone:
            return report(STATUS_FAILED, bodyDeviceLost());
        case EnrollState::Ended:
            break;
        }
        return EnrollState::Ended;
    }

    EnrollState report(int code, const QString &msg)
    {
        TAVIK_ERR("EnrollThread::run() jsonMsg=%s.\n", msg.toUtf8().constData());
        Q_EMIT m_thread.EnrollStatusSignal(m_id, code, msg);
        return EnrollState::Ended;
    }

    EnrollState beginStep()
    {
        TAVIK_DBG("EnrollThread::run() touch for index=%d.\n", m_stepIndex);
        return EnrollState::WaitingForTouch;
    }

    // Opens and prepares the dongle, takes the lowest free slot and clears it.
    EnrollState prepare()
    {
        int ret = fp_init();
        TAVIK_DBG("EnrollThread::run() fp_init() ret=%d.\n", ret);
        if (ret != 0) {
            return EnrollState::PreparationFailed;
        }
        ret = tvfp_reset();
        TAVIK_DBG("EnrollThread::run() tvfp_reset() ret=%d.\n", ret);
        if (ret != 0) {
            return EnrollState::PreparationFailed;
        }
        ret = tvfp_get_sensor_info();
        TAVIK_DBG("EnrollThread::run() tvfp_get_sensor_info() ret=%d.\n", ret);
        if (ret != 0 || !replyArrived()) {
            return EnrollState::PreparationFailed;
        }
        ret = tvfp_get_enroll_ids();
        TAVIK_DBG("EnrollThread::run() tvfp_get_enroll_ids() ret=%d.\n", ret);
        if (ret != 0 || !replyArrived() || !reply_succeeded()) {
            return EnrollState::PreparationFailed;
        }
        m_fid = get_free_fid();
        if (m_fid < 0) {
            TAVIK_WRN("EnrollThread::run() end. fid=%d.\n", m_fid);
            return EnrollState::NoFreeId;
        }
        tvfp_cancel_enroll(m_fid);
        m_touchCount = g_sensor_max_enroll_count;
        if (m_touchCount <= 0) {
            // Nothing to collect: the slot is already cleared, and completing
            // would announce a template the dongle does not hold.
            TAVIK_ERR("EnrollThread::run() touch count=%d.\n", m_touchCount);
            return EnrollState::PreparationFailed;
        }
        m_stepSize = 100 / m_touchCount;
        m_stepIndex = 0;
        m_nPercent = m_stepSize;
        return beginStep();
    }

    // One poll while waiting for a touch. A touch is taken even after a stop
    // request; without one, a stop leads to the lift wait and then the cancel.
    EnrollState pollForTouch()
    {
        bool touched = false;
        int ret = 0;
        {
            const tavik::PollWait::Poll poll = m_touchWait.poll();
            ret = tvfp_is_touched(&touched);
            TAVIK_DBG("EnrollThread::run() enroll ret=%d touch=%d.\n", ret, touched ? 1 : 0);
        }
        if (ret == LIBUSB_ERROR_NO_DEVICE) {
            m_touchWait.end("device disconnection");
            TAVIK_ERR("EnrollThread::run() end for device disconnection.\n");
            return EnrollState::DeviceGone;
        }
        if (touched) {
            m_touchWait.end("touch");
            return EnrollState::EnrollStep;
        }
        if (g_bEnrolling) {
            return EnrollState::WaitingForTouch;
        }
        m_touchWait.end("stop");
        TAVIK_INF("EnrollThread::run() break g_bEnrolling=%d.\n", 0);
        return EnrollState::WaitingForLift;
    }

    EnrollState enrollStep()
    {
        // Once a step that may complete the template is sent, the dongle may
        // hold it whatever comes back (the reply may meet a dongle gone): the
        // run's record then stays until the next use of the dongle removes
        // it. Steps whose reply was lost may have counted on the dongle too.
        if (m_stepIndex + 1 + m_unconfirmedSteps >= m_touchCount) {
            m_templateMayExist = true;
        }
        const int ret = tvfp_enroll(m_fid, m_fingerBytes.constData());
        if (ret == LIBUSB_ERROR_NO_DEVICE) {
            return EnrollState::DeviceGone;
        }
        TAVIK_DBG("EnrollThread::run() g_llStatus=%lld.\n", static_cast<long long>(g_llStatus));
        // A step without its reply is not counted, carried out or not: the
        // next touch sends it again (on a template the dongle completed
        // meanwhile that only renames it to the same name).
        if (!replyArrived()) {
            ++m_unconfirmedSteps;
            return EnrollState::WaitingForTouch;
        }
        if (g_llStatus == SW_TOUCH_AGAIN) {
            return EnrollState::WaitingForTouch;
        }
        TAVIK_DBG("EnrollThread::run() nPercent=%d.\n", m_nPercent);
        const QString body = bodyProgress(m_nPercent);
        TAVIK_INF("EnrollThread::run() jsonMsg=%s.\n", body.toUtf8().constData());
        Q_EMIT m_thread.EnrollStatusSignal(m_id, STATUS_PROGRESS, body);
        return EnrollState::WaitingForLift;
    }

    // One poll while waiting for the finger to lift; a stop request ends the
    // wait even with the finger still down.
    EnrollState pollForLift()
    {
        bool touched = false;
        int ret = 0;
        bool enrolling = false;
        {
            const tavik::PollWait::Poll poll = m_liftWait.poll();
            ret = tvfp_is_touched(&touched);
            enrolling = g_bEnrolling;
            TAVIK_DBG("EnrollThread::run() touch for next ret=%d enroll=%d.\n", ret,
                      enrolling ? 1 : 0);
        }
        if (ret == LIBUSB_ERROR_NO_DEVICE) {
            m_liftWait.end("device disconnection");
            return EnrollState::DeviceGone;
        }
        if (!touched) {
            m_liftWait.end("lift");
            TAVIK_DBG("EnrollThread::run() break bTouch=%d.\n", 0);
            return EnrollState::AfterLift;
        }
        if (!enrolling) {
            m_liftWait.end("stop");
            TAVIK_INF("EnrollThread::run() break g_bEnrolling=%d.\n", 0);
            return EnrollState::AfterLift;
        }
        return EnrollState::WaitingForLift;
    }

    EnrollState afterLift()
    {
        if (!g_bEnrolling) {
            TAVIK_INF("EnrollThread::run() break g_bEnrolling=%d.\n", 0);
            return EnrollState::EndDecision;
        }
        ++m_stepIndex;
        m_nPercent += m_stepSize;
        return m_stepIndex < m_touchCount ? beginStep() : EnrollState::EndDecision;
    }

    // A stop after the last step finds a complete template, which a cancel
    // does not clear: it is deleted, so nothing the user's list lacks stays.
    // A delete whose reply never came leaves it to the next use.
    EnrollState cancel()
    {
        tvfp_cancel_enroll(m_fid);
        if (m_templateMayExist) {
            const int ret = tvfp_del_fid(m_fid);
            TAVIK_INF("EnrollThread::run() complete template deleted ret=%d.\n", ret);
            m_templateMayExist = ret != 0 || !reply_arrived();
        }
        TAVIK_INF("EnrollThread::run() end.\n");
        return EnrollState::Ended;
    }

    // The main thread stores the name and then tells the client: the
    // completion goes out only once the name is durably listed.
    EnrollState complete()
    {
        TAVIK_INF("EnrollThread::run() complete.\n");
        Q_EMIT m_thread.AddFingerSignal(m_id, m_finger);
        const int ret = tvfp_get_enroll_ids();
        TAVIK_DBG("EnrollThread::run() tvfp_get_enroll_ids() ret=%d.\n", ret);
        TAVIK_INF("EnrollThread::run() end.\n");
        return EnrollState::Ended;
    }

    EnrollThread &m_thread;
    const QString m_id;
    const QString m_finger;
    const QByteArray m_fingerBytes; // UTF-8, sent with every enroll step
    int m_fid = -1;
    int m_touchCount = 0;
    int m_stepSize = 0;
    int m_stepIndex = 0;
    int m_nPercent = 0;
    int m_unconfirmedSteps = 0;
    bool m_templateMayExist = false;
    tavik::PollWait m_touchWait{"EnrollThread::run()", "a touch"};
    tavik::PollWait m_liftWait{"EnrollThread::run()", "the finger to lift"};
};

} // namespace

void EnrollThread::run()
{
    TAVIK_INF("EnrollThread::run() start.\n");
    m_leftTemplate = false;
    EnrollRun run(*this, strId, strFinger);
    // Held for the whole run: nobody else may use the sensor link meanwhile.
    const SensorUse use(kWorkerReleaseWait);
    if (!use.acquired()) {
        TAVIK_ERR("EnrollThread::run() sensor link busy.\n");
        run.run(EnrollState::PreparationFailed);
        return;
    }
    run.run(EnrollState::Preparing);
    m_leftTemplate = run.leftTemplate();
}
