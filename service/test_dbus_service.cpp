#include "test_dbus_service.h"

#include "enroll_thread.h"
#include "finger_mode_path.h"
#include "match_thread.h"
#include "tavik_log.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>

TestDbusService::TestDbusService(QObject *parent)
    : QDBusAbstractAdaptor(parent), fingerList(), nState(1), strCurId(), pEnrollThread(nullptr),
      pMatchThread(nullptr)
{
    setAutoRelaySignals(true);
    TAVIK_LOG("TestDbusService::TestDbusService().\n");

    // A missing directory is not fatal: the file operations report it later.
    if (!QDir(FingerModePath).exists() && !QDir().mkpath(FingerModePath)) {
        TAVIK_LOG("TestDbusService::TestDbusService() mkpath=%s.\n",
                  FingerModePath.toUtf8().constData());
    }

    // The workers emit on their own threads, so these automatic connections
    // queue every report to the main thread in the order it was emitted.
    pEnrollThread = new EnrollThread;
    connect(pEnrollThread, &EnrollThread::EnrollStatusSignal, this, &TestDbusService::EnrollStatus);
    connect(pEnrollThread, &EnrollThread::AddFingerSignal, this, &TestDbusService::addFingerSlot);

    pMatchThread = new MatchThread;
    connect(pMatchThread, &MatchThread::MatchStatusSignal, this, &TestDbusService::VerifyStatus);
}

// The worker objects live until the process ends, so they are left alone here.
TestDbusService::~TestDbusService()
{
    TAVIK_LOG("TestDbusService::~TestDbusService().\n");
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
    TAVIK_LOG("TestDbusService::Claim(). id=%s claimed=%d\n", id.toUtf8().constData(),
              claimed ? 1 : 0);
    if (claimed && nState == 1) {
        strCurId = id;
    } else if (!claimed && nState == 2) {
        // nState never becomes 2, so a release keeps the current id.
        strCurId.clear();
    }
}

void TestDbusService::SendMessage(int type, int code, QString msg)
{
    qDebug()
        << QStringLiteral("tavik SendMessage type=%1 code=%2 msg=%3").arg(type).arg(code).arg(msg);
    if (type == 1) {
        Q_EMIT VerifyStatus(strCurId, code, msg);
    }
}

bool TestDbusService::stopWorkers()
{
    const bool enrollEnded = stopEnrollWorker();
    StopVerify();
    const bool matchEnded = waitMatchWorkerEnded();
    return enrollEnded && matchEnded;
}

void TestDbusService::deliverWorkerReports()
{
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}
