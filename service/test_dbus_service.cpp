#include "test_dbus_service.h"

#include "bus_caller.h"
#include "enroll_thread.h"
#include "finger_file.h"
#include "finger_mode_path.h"
#include "intent_record.h"
#include "match_thread.h"
#include "request_limits.h"
#include "tavik_log.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QDir>

TestDbusService::TestDbusService(QObject *parent)
    : QDBusAbstractAdaptor(parent), fingerList(), nState(1), strCurId(), pEnrollThread(nullptr),
      pMatchThread(nullptr),
      m_requesterWatch(new QDBusServiceWatcher(QString(), QDBusConnection::systemBus(),
                                               QDBusServiceWatcher::WatchForUnregistration, this))
{
    setAutoRelaySignals(true);
    TAVIK_INF("TestDbusService::TestDbusService().\n");

    // A missing directory is not fatal: the file operations report it later.
    if (!QDir(FingerModePath).exists() && !QDir().mkpath(FingerModePath)) {
        TAVIK_ERR("TestDbusService::TestDbusService() mkpath=%s.\n",
                  FingerModePath.toUtf8().constData());
    }
    tidyModeDirectory();
    prepareStateDirectory();

    // The workers emit on their own threads, so these automatic connections
    // queue every report to the main thread in the order it was emitted.
    pEnrollThread = new EnrollThread;
    connect(pEnrollThread, &EnrollThread::EnrollStatusSignal, this, &TestDbusService::EnrollStatus);
    connect(pEnrollThread, &EnrollThread::AddFingerSignal, this,
            &TestDbusService::finishEnrollment);

    pMatchThread = new MatchThread;
    connect(pMatchThread, &MatchThread::MatchStatusSignal, this, &TestDbusService::VerifyStatus);
    connect(m_requesterWatch, &QDBusServiceWatcher::serviceUnregistered, this,
            &TestDbusService::requesterGone);
}

// The worker objects live until the process ends. After shutDown() their
// threads have ended and they go with the adaptor; a thread still running
// (it did not let go in time) is left alone, as destroying it would abort.
TestDbusService::~TestDbusService()
{
    TAVIK_INF("TestDbusService::~TestDbusService().\n");
    if (!pEnrollThread->isRunning()) {
        delete pEnrollThread;
    }
    if (!pMatchThread->isRunning()) {
        delete pMatchThread;
    }
}

QString TestDbusService::name() const
{
    return QStringLiteral("tavik_k47_dongle");
}

int TestDbusService::state() const
{
    return nState;
}

int TestDbusService::type() const
{
    return 2;
}

int TestDbusService::capability() const
{
    return 1;
}

void TestDbusService::Claim(QString id, bool claimed)
{
    // The previous id stays: every signal that echoes it must fit the bus.
    if (refusesId("Claim", id)) {
        return;
    }
    TAVIK_INF("TestDbusService::Claim(). id=%s claimed=%d\n", id.toUtf8().constData(),
              claimed ? 1 : 0);
    if (claimed && nState == 1) {
        // A caller that is not root claims only itself: trying fingers
        // against another user's templates, or taking over the id another
        // client verifies for, is root's. The previous id stays.
        const CallerIdentity who = caller();
        if (who.limited() && !(who.uid && isOwnId(id, *who.uid))) {
            TAVIK_WRN("TestDbusService::Claim() refused: uid=%lld may claim only itself. "
                      "id=%s sender=%s.\n",
                      who.uid ? static_cast<long long>(*who.uid) : -1LL, id.toUtf8().constData(),
                      who.name.toUtf8().constData());
            return;
        }
        strCurId = id;
        m_claimedBy = who.uid;
    } else if (!claimed && nState == 2) {
        // nState never becomes 2, so a release keeps the current id.
        strCurId.clear();
        m_claimedBy.reset();
    }
}

CallerIdentity TestDbusService::caller() const
{
    const auto *exported = qobject_cast<const BusCaller *>(parent());
    return exported ? exported->identity() : CallerIdentity();
}

void TestDbusService::SendMessage(int type, int code, QString msg)
{
    // The text is echoed on the bus: a bounded one always fits a message.
    if (msg.size() > kMaxEchoedChars) {
        TAVIK_WRN("TestDbusService::SendMessage() refused: msg of %d characters.\n",
                  static_cast<int>(msg.size()));
        return;
    }
    qDebug()
        << QStringLiteral("tavik SendMessage type=%1 code=%2 msg=%3").arg(type).arg(code).arg(msg);
    if (type == 1) {
        Q_EMIT VerifyStatus(strCurId, code, msg);
    }
}

bool TestDbusService::refusesId(const char *method, const QString &id) const
{
    const int bytes = id.toUtf8().size();
    if (bytes <= kMaxIdBytes) {
        return false;
    }
    TAVIK_WRN("TestDbusService::%s() refused: id of %d bytes.\n", method, bytes);
    return true;
}

void TestDbusService::shutDown()
{
    TAVIK_INF("TestDbusService::shutDown().\n");
    stopWorkers();
}

bool TestDbusService::stopWorkers()
{
    const bool enrollEnded = stopEnrollWorker();
    stopRunningVerification();
    const bool matchEnded = waitMatchWorkerEnded();
    if (matchEnded) {
        deliverWorkerReports();
    }
    return enrollEnded && matchEnded;
}

bool TestDbusService::workersStopped(const char *method)
{
    if (stopWorkers()) {
        return true;
    }
    TAVIK_WRN("TestDbusService::%s() end, a worker still holds the dongle.\n", method);
    return false;
}

PreparedDongle::State TestDbusService::openDongle(PreparedDongle &dongle, Settling settling,
                                                  const char *method)
{
    if (!workersStopped(method)) {
        return PreparedDongle::State::Busy;
    }
    const PreparedDongle::State state = dongle.open(settling);
    if (state == PreparedDongle::State::Busy) {
        TAVIK_WRN("TestDbusService::%s() end, the sensor link is busy.\n", method);
    }
    return state;
}

void TestDbusService::deliverWorkerReports()
{
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}
