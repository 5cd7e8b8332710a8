#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

class MatchThread : public QThread
{
    Q_OBJECT
public:
    explicit MatchThread(QObject *parent = nullptr);
    ~MatchThread() override;

    void setId(const QString &id, const QString &finger);
    // Names a match must carry to count for a named user: that user's finger
    // names, read on the main thread before the start. Unused for an empty id.
    void setUserFingers(const QStringList &names);
    bool NeedToExit();

Q_SIGNALS:
    void MatchStatusSignal(QString id, int code, QString msg);

protected:
    void run() override;

private:
    QString strId;
    QString strFinger;
    QStringList userFingers;
};
