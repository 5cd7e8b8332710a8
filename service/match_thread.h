#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

class MatchThread : public QThread
{
    Q_OBJECT
public:
    explicit MatchThread(QObject *parent = nullptr);
    ~MatchThread() override;

    void setId(const QString &id, const QString &finger);
    // The id the current (or last) run reports under; read on the main thread,
    // which alone writes it, and only while no run is started.
    QString id() const { return strId; }
    // Names a match must carry to count for a named user: that user's finger
    // names, read on the main thread. A run that a newer request joins gets
    // the names read for that request.
    void setUserFingers(const QStringList &names);
    QStringList userFingers() const;
    bool NeedToExit();

    // True while a run still heeds the stop flag and has not reported: only
    // then can a newer request for the same id join it.
    bool listening() const { return m_listening; }
    void setListening(bool listening) { m_listening = listening; }

Q_SIGNALS:
    void MatchStatusSignal(QString id, int code, QString msg);

protected:
    void run() override;

private:
    QString strId;
    QString strFinger;
    mutable QMutex m_namesLock;
    QStringList m_userFingers;
    std::atomic<bool> m_listening{false};
};
