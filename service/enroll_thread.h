#pragma once

#include <QString>
#include <QThread>

#include <atomic>

class EnrollThread : public QThread
{
    Q_OBJECT
public:
    explicit EnrollThread(QObject *parent = nullptr);
    ~EnrollThread() override;

    void setId(const QString &id, const QString &finger);

    // After a run that did not complete: true when the dongle may still hold
    // the run's template (a step that may complete it was sent, and the
    // dongle went away or never answered), which then has to be removed at
    // the next use.
    bool leftTemplate() const { return m_leftTemplate; }

Q_SIGNALS:
    void EnrollStatusSignal(QString id, int code, QString msg);
    void AddFingerSignal(QString id, QString finger);

protected:
    void run() override;

private:
    QString strId;
    QString strFinger;
    std::atomic<bool> m_leftTemplate{false};
};
