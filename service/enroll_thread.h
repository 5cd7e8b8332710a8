#pragma once

#include <QString>
#include <QThread>

class EnrollThread : public QThread
{
    Q_OBJECT
public:
    explicit EnrollThread(QObject *parent = nullptr);
    ~EnrollThread() override;

    void setId(const QString &id, const QString &finger);

Q_SIGNALS:
    void EnrollStatusSignal(QString id, int code, QString msg);
    void AddFingerSignal(QString id, QString finger);

protected:
    void run() override;

private:
    QString strId;
    QString strFinger;
};
