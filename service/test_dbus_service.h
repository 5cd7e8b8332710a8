#pragma once

#include "caller_identity.h"
#include "prepared_dongle.h"

#include <QByteArray>
#include <QDBusAbstractAdaptor>
#include <QObject>
#include <QString>
#include <QStringList>

class EnrollThread;
class QDBusServiceWatcher;
class MatchThread;

class TestDbusService : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.nimbra.test.VFingerprint")
    Q_PROPERTY(QString Name READ name)
    Q_PROPERTY(int State READ state)
    Q_PROPERTY(int Type READ type)
    Q_PROPERTY(int Capability READ capability)

public:
    explicit TestDbusService(QObject *parent);
    ~TestDbusService() override;

    QString name() const;
    int state() const;
    int type() const;
    int capability() const;

    // Ends the service's work before the process exits: a running enrollment
    // is cancelled on the dongle, a verification stopped.
    void shutDown();

Q_SIGNALS:
    void EnrollStatus(QString id, int code, QString msg);
    void VerifyStatus(QString id, int code, QString msg);
    void Touch(QString id, bool pressed);

public Q_SLOTS:
    void Claim(QString id, bool claimed);
    void Enroll(QString id, QString finger);
    void StopEnroll();
    void Verify(QString finger);
    void StopVerify();
    void DeleteFinger(QString id, QString finger);
    void DeleteAllFingers(QString id);
    QStringList ListFingers(QString id);
    void RenameFinger(QString id, QString finger, QString newName);
    void SendMessage(int type, int code, QString msg);
    void addFingerSlot(QString id, QString finger);

private Q_SLOTS:
    // A client that asked for the running verification left the bus.
    void requesterGone(const QString &name);
    // A finished enrollment's name: stored durably before the client hears of
    // the finger, or the template goes again.
    void finishEnrollment(QString id, QString finger);

private:
    // Keeping the sensor link to one user: each returns true once the named
    // worker thread has ended (it is asked to stop first), false when it did
    // not end within the bounded wait.
    bool stopEnrollWorker();
    bool waitMatchWorkerEnded();
    bool stopWorkers();
    // The start of every request that uses the dongle on the main thread:
    // the workers have ended and what they reported is in (false, logged
    // for `method`, when one did not let go), then the dongle is opened,
    // prepared and what is pending settled (`settling`).
    bool workersStopped(const char *method);
    PreparedDongle::State openDongle(PreparedDongle &dongle, Settling settling, const char *method);
    // What the methods that end a verification before their own work call:
    // StopVerify when a run is there to acknowledge it, else nothing (the
    // handshake would wait its whole half second for nobody).
    void stopRunningVerification();
    // Delivers the reports the workers queued so far (status signals, the
    // name of a finished enrollment) before the caller goes on.
    void deliverWorkerReports();
    // Once the enrollment worker has ended: its reports are in, and the record
    // of a run that left no template behind is removed.
    void settleEnrollment();
    // Adds a client to those the running verification serves (the first of
    // a new run).
    void watchRequester(const QString &caller, bool newRun);
    // Who sent the call being served (nobody for the service's own calls).
    CallerIdentity caller() const;
    // Ids longer than a file name are refused by every method (logged).
    bool refusesId(const char *method, const QString &id) const;
    // addFingerSlot's work; true when the name is durably in the user's file.
    bool appendFinger(const QString &id, const QString &finger);

    QStringList fingerList;
    int nState;
    QString strCurId;
    // The uid whose Claim set strCurId (as the bus knows the caller); none
    // when Enroll or StopEnroll set it last. A caller that is not root
    // verifies only an id that it (a connection of its uid) claimed.
    std::optional<uid_t> m_claimedBy;
    EnrollThread *pEnrollThread;
    MatchThread *pMatchThread;
    QByteArray m_enrollIntent; // the record of the enrollment under way
    // The clients whose Verify the running verification serves, and the
    // watch that tells when one leaves the bus: a run nobody waits for any
    // more is stopped rather than left polling the dongle.
    QStringList m_verifyRequesters;
    QDBusServiceWatcher *m_requesterWatch;
    // False once a request that expects no reply is among them: such a
    // client may wait for the result on another connection.
    bool m_watchRun = false;
};
