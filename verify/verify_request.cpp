#include "bus_caller.h"
#include "enroll_thread.h"
#include "finger_file.h"
#include "match_flag.h"
#include "match_thread.h"
#include "prepared_dongle.h"
#include "tavik_log.h"
#include "test_dbus_service.h"
#include "worker_timeouts.h"

#include <QDeadlineTimer>
#include <QThread>

std::atomic<int32_t> g_bMatching{0};

namespace
{

constexpr int kStopPolls = 50;
constexpr unsigned long kStopPollMicroseconds = 10000;

// Hands a running verification the newest request instead of starting a
// second user of the dongle. False when the run is already on its way out
// (it reported, or acknowledged a stop), so the request needs a run of its own.
bool rejoinRun(const MatchThread &worker)
{
    if (!worker.listening()) {
        return false;
    }
    int32_t seen = g_bMatching.load();
    while (seen != 0) {
        if (g_bMatching.compare_exchange_weak(seen, 1)) {
            return true;
        }
    }
    return false;
}

QStringList namesFor(const QString &id)
{
    return id.isEmpty() ? QStringList() : readFinger(id);
}

const PreparationTexts kSettleTexts{
    "TestDbusService::Verify() fp_init() ret=%d.\n",
    "TestDbusService::Verify() tvfp_reset() ret=%d.\n",
    "TestDbusService::Verify() tvfp_get_sensor_info() ret=%d.\n",
    "TestDbusService::Verify() tvfp_get_enroll_ids() ret=%d.\n",
};

} // namespace

void TestDbusService::Verify(QString finger)
{
    TAVIK_INF("TestDbusService::Verify() start. finger=%s.\n", finger.toUtf8().constData());
    // A caller that is not root verifies only for the id it claimed itself,
    // never for one another client (root's PAM module for another user,
    // say) left current. Nothing is reported: the signal would carry that
    // other client's id.
    const CallerIdentity who = this->caller();
    if (who.limited() && !(who.uid && m_claimedBy == who.uid)) {
        TAVIK_WRN("TestDbusService::Verify() refused: sender=%s uid=%lld did not claim the "
                  "current id.\n",
                  who.name.toUtf8().constData(), who.uid ? static_cast<long long>(*who.uid) : -1LL);
        return;
    }
    // The newest request wins only when it is root's or comes from the uid
    // that started the run it would end: otherwise any member of the
    // verify-only group could end another user's wait, root's login
    // included. Nor does it cancel an enrollment, which is root's. Nothing
    // is reported, as for an id the caller did not claim.
    if (othersVerificationStays("Verify", who)) {
        return;
    }
    if (who.limited() && pEnrollThread->isRunning()) {
        TAVIK_WRN("TestDbusService::Verify() refused: sender=%s uid=%lld, an enrollment runs.\n",
                  who.name.toUtf8().constData(), static_cast<long long>(*who.uid));
        return;
    }
    // The run this request starts or joins is the caller's from then on: a
    // member's run that root joined serves root's wait too, and is root's.
    const uid_t owner = who.limited() ? *who.uid : 0;
    const auto *exported = qobject_cast<const BusCaller *>(parent());
    const QString caller = exported ? exported->waitingCaller() : QString();

    if (pMatchThread->isRunning()) {
        // The newest request wins, the id included: only a run started for
        // the current id may serve this request; any other run is stopped.
        if (pMatchThread->id() == strCurId && rejoinRun(*pMatchThread)) {
            pMatchThread->setUserFingers(namesFor(strCurId));
            m_verifyOwner = owner;
            watchRequester(caller, false);
            TAVIK_INF("TestDbusService::Verify() worker keeps running. g_bMatching=1.\n");
            TAVIK_INF("TestDbusService::Verify() end. \n");
            return;
        }
        if (pMatchThread->listening()) {
            stopVerification();
        }
        if (!waitMatchWorkerEnded()) {
            TAVIK_WRN("TestDbusService::Verify() end for busy worker.\n");
            Q_EMIT VerifyStatus(strCurId, 4, QString());
            return;
        }
    }
    // What the ended runs reported goes out before this call's reply, so a
    // client can tell it from the results of the run started here. The
    // dongle is there, and a change an earlier run left half done is
    // settled before anything matches against the templates.
    {
        PreparedDongle dongle(kSettleTexts);
        if (openDongle(dongle, Settling::WhenPending, "Verify") != PreparedDongle::State::Ready) {
            TAVIK_WRN("TestDbusService::Verify() end for no device.\n");
            Q_EMIT VerifyStatus(strCurId, 4, QString());
            return;
        }
    }

    g_bMatching = 1;
    m_verifyOwner = owner;
    pMatchThread->setListening(true);
    // The worker never touches the files: it gets the user's names here.
    pMatchThread->setUserFingers(namesFor(strCurId));
    pMatchThread->setId(strCurId, finger);
    pMatchThread->start();
    watchRequester(caller, true);
    TAVIK_INF("TestDbusService::Verify() end. \n");
}

void TestDbusService::stopRunningVerification()
{
    if (pMatchThread->isRunning()) {
        stopVerification();
    }
}

void TestDbusService::StopVerify()
{
    if (othersVerificationStays("StopVerify", caller())) {
        return;
    }
    stopVerification();
}

bool TestDbusService::othersVerificationStays(const char *method, const CallerIdentity &who) const
{
    const bool waiting = pMatchThread->isRunning() && pMatchThread->listening();
    if (!waiting || !who.limited() || (who.uid && *who.uid == m_verifyOwner)) {
        return false;
    }
    TAVIK_WRN("TestDbusService::%s() leaves the verification of uid=%lld: sender=%s uid=%lld did "
              "not start it.\n",
              method, static_cast<long long>(m_verifyOwner), who.name.toUtf8().constData(),
              who.uid ? static_cast<long long>(*who.uid) : -1LL);
    return true;
}

void TestDbusService::stopVerification()
{
    TAVIK_INF("TestDbusService::StopVerify().\n");
    const int32_t flag = g_bMatching.load();
    if (flag != 1 && flag != 2) {
        return;
    }
    g_bMatching = 2;
    for (int poll = 0; poll < kStopPolls; ++poll) {
        QThread::usleep(kStopPollMicroseconds);
        if (g_bMatching.load() == 0) {
            TAVIK_INF("TestDbusService::StopVerify() acknowledged. polls=%d\n", poll + 1);
            return;
        }
    }
    TAVIK_WRN("TestDbusService::StopVerify() not acknowledged. g_bMatching=%d.\n",
              static_cast<int>(g_bMatching.load()));
}

bool TestDbusService::waitMatchWorkerEnded()
{
    const bool ended = pMatchThread->wait(QDeadlineTimer(kWorkerReleaseWait.count()));
    TAVIK_DBG("TestDbusService::waitMatchWorkerEnded() ended=%d\n", ended ? 1 : 0);
    return ended;
}
