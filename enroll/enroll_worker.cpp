#include "enroll_flag.h"
#include "enroll_thread.h"
#include "frame_exchange.h"
#include "sensor_commands.h"
#include "sensor_lock.h"
#include "status_messages.h"
#include "tavik_log.h"
#include "usb_device.h"
#include "worker_timeouts.h"

#include <QByteArray>

#include <functional>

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

// The values of one run and the worker's way to report.
struct EnrollRun {
    QByteArray finger; // UTF-8, sent with every enroll step
    std::function<void(int code, const QString &msg)> report;
    std::function<void()> addFinger;
    int fid = -1;
    int touchCount = 0;
    int stepSize = 0;
    int stepIndex = 0;
    int nPercent = 0;
};

void reportWithBody(const EnrollRun &r, int code, const QString &msg)
{
    TAVIK_LOG("EnrollThread::run() jsonMsg=%s.\n", msg.toUtf8().constData());
    r.report(code, msg);
}

EnrollState beginStep(const EnrollRun &r)
{
    TAVIK_LOG("EnrollThread::run() touch for index=%d.\n", r.stepIndex);
    return EnrollState::WaitingForTouch;
}

// A reply that never came decodes as all zero: an empty finger table would
// hand out a slot that another user's template holds, and the cancel of that
// slot would wipe it. The dongle never sends a status word of zero.
bool replyArrived()
{
    if (g_llStatus != 0) {
        return true;
    }
    TAVIK_LOG("EnrollThread::run() no reply for cmd=0x%x.\n", static_cast<unsigned char>(g_cIns));
    return false;
}

// Opens and prepares the dongle, takes the lowest free slot and clears it.
EnrollState prepare(EnrollRun &r)
{
    int ret = fp_init();
    TAVIK_LOG("EnrollThread::run() fp_init() ret=%d.\n", ret);
    if (ret != 0) {
        return EnrollState::PreparationFailed;
    }
    ret = tvfp_reset();
    TAVIK_LOG("EnrollThread::run() tvfp_reset() ret=%d.\n", ret);
    if (ret != 0) {
        return EnrollState::PreparationFailed;
    }
    ret = tvfp_get_sensor_info();
    TAVIK_LOG("EnrollThread::run() tvfp_get_sensor_info() ret=%d.\n", ret);
    if (ret != 0 || !replyArrived()) {
        return EnrollState::PreparationFailed;
    }
    ret = tvfp_get_enroll_ids();
    TAVIK_LOG("EnrollThread::run() tvfp_get_enroll_ids() ret=%d.\n", ret);
    if (ret != 0 || !replyArrived()) {
        return EnrollState::PreparationFailed;
    }
    r.fid = get_free_fid();
    if (r.fid < 0) {
        TAVIK_LOG("EnrollThread::run() end. fid=%d.\n", r.fid);
        return EnrollState::NoFreeId;
    }
    tvfp_cancel_enroll(r.fid);
    r.touchCount = g_sensor_max_enroll_count;
    if (r.touchCount <= 0) {
        // Nothing to collect: the slot is already cleared, and completing would
        // announce a template the dongle does not hold.
        TAVIK_LOG("EnrollThread::run() touch count=%d.\n", r.touchCount);
        return EnrollState::PreparationFailed;
    }
    r.stepSize = 100 / r.touchCount;
    r.stepIndex = 0;
    r.nPercent = r.stepSize;
    return beginStep(r);
}

// One poll while waiting for a touch. A touch is taken even after a stop
// request; without one, a stop leads to the lift wait and then the cancel.
EnrollState pollForTouch()
{
    bool touched = false;
    const int ret = tvfp_is_touched(&touched);
    TAVIK_LOG("EnrollThread::run() enroll ret=%d touch=%d.\n", ret, touched ? 1 : 0);
    if (ret == LIBUSB_ERROR_NO_DEVICE) {
        TAVIK_LOG("EnrollThread::run() end for device disconnection.\n");
        return EnrollState::DeviceGone;
    }
    if (touched) {
        return EnrollState::EnrollStep;
    }
    if (g_bEnrolling) {
        return EnrollState::WaitingForTouch;
    }
    TAVIK_LOG("EnrollThread::run() break g_bEnrolling=%d.\n", 0);
    return EnrollState::WaitingForLift;
}

EnrollState enrollStep(const EnrollRun &r)
{
    const int ret = tvfp_enroll(r.fid, r.finger.constData());
    if (ret == LIBUSB_ERROR_NO_DEVICE) {
        return EnrollState::DeviceGone;
    }
    TAVIK_LOG("EnrollThread::run() g_llStatus=%lld.\n", static_cast<long long>(g_llStatus));
    if (g_llStatus == SW_TOUCH_AGAIN) {
        return EnrollState::WaitingForTouch;
    }
    TAVIK_LOG("EnrollThread::run() nPercent=%d.\n", r.nPercent);
    reportWithBody(r, STATUS_PROGRESS, bodyProgress(r.nPercent));
    return EnrollState::WaitingForLift;
}

// One poll while waiting for the finger to lift; a stop request ends the
// wait even with the finger still down.
EnrollState pollForLift()
{
    bool touched = false;
    const int ret = tvfp_is_touched(&touched);
    const bool enrolling = g_bEnrolling;
    TAVIK_LOG("EnrollThread::run() touch for next ret=%d enroll=%d.\n", ret, enrolling ? 1 : 0);
    if (ret == LIBUSB_ERROR_NO_DEVICE) {
        return EnrollState::DeviceGone;
    }
    if (!touched) {
        TAVIK_LOG("EnrollThread::run() break bTouch=%d.\n", 0);
        return EnrollState::AfterLift;
    }
    if (!enrolling) {
        TAVIK_LOG("EnrollThread::run() break g_bEnrolling=%d.\n", 0);
        return EnrollState::AfterLift;
    }
    return EnrollState::WaitingForLift;
}

EnrollState afterLift(EnrollRun &r)
{
    if (!g_bEnrolling) {
        TAVIK_LOG("EnrollThread::run() break g_bEnrolling=%d.\n", 0);
        return EnrollState::EndDecision;
    }
    ++r.stepIndex;
    r.nPercent += r.stepSize;
    return r.stepIndex < r.touchCount ? beginStep(r) : EnrollState::EndDecision;
}

EnrollState cancel(const EnrollRun &r)
{
    tvfp_cancel_enroll(r.fid);
    TAVIK_LOG("EnrollThread::run() end.\n");
    return EnrollState::Ended;
}

// The name store is told first, so the user's file holds the name by the
// time the completion reaches the bus.
EnrollState complete(const EnrollRun &r)
{
    TAVIK_LOG("EnrollThread::run() complete.\n");
    r.addFinger();
    const int ret = tvfp_get_enroll_ids();
    TAVIK_LOG("EnrollThread::run() tvfp_get_enroll_ids() ret=%d.\n", ret);
    r.report(STATUS_OK, QString());
    TAVIK_LOG("EnrollThread::run() end.\n");
    return EnrollState::Ended;
}

} // namespace

void EnrollThread::run()
{
    TAVIK_LOG("EnrollThread::run() start.\n");
    EnrollRun r;
    r.finger = strFinger.toUtf8();
    r.report = [this](int code, const QString &msg) {
        Q_EMIT EnrollStatusSignal(strId, code, msg);
    };
    r.addFinger = [this]() { Q_EMIT AddFingerSignal(strId, strFinger); };

    // Held for the whole run: nobody else may use the sensor link meanwhile.
    const SensorUse use(kWorkerReleaseWait);
    EnrollState state = EnrollState::Preparing;
    if (!use.acquired()) {
        TAVIK_LOG("EnrollThread::run() sensor link busy.\n");
        state = EnrollState::PreparationFailed;
    }
    while (state != EnrollState::Ended) {
        switch (state) {
        case EnrollState::Preparing:
            state = prepare(r);
            break;
        case EnrollState::WaitingForTouch:
            state = pollForTouch();
            break;
        case EnrollState::EnrollStep:
            state = enrollStep(r);
            break;
        case EnrollState::WaitingForLift:
            state = pollForLift();
            break;
        case EnrollState::AfterLift:
            state = afterLift(r);
            break;
        case EnrollState::EndDecision:
            state = g_bEnrolling ? EnrollState::Completing : EnrollState::Cancelling;
            break;
        case EnrollState::Cancelling:
            state = cancel(r);
            break;
        case EnrollState::Completing:
            state = complete(r);
            break;
        case EnrollState::PreparationFailed:
            reportWithBody(r, STATUS_FAILED, bodyOpenFailed());
            state = EnrollState::Ended;
            break;
        case EnrollState::NoFreeId:
            reportWithBody(r, STATUS_FAILED, bodyNoFreeId());
            state = EnrollState::Ended;
            break;
        case EnrollState::DeviceGone:
            reportWithBody(r, STATUS_FAILED, bodyDeviceLost());
            state = EnrollState::Ended;
            break;
        case EnrollState::Ended:
            break;
        }
    }
}
