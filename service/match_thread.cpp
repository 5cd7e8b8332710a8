#include "match_thread.h"

#include "tavik_log.h"

MatchThread::MatchThread(QObject *parent) : QThread(parent) {}

MatchThread::~MatchThread() = default;

void MatchThread::setId(const QString &id, const QString &finger)
{
    strId = id;
    strFinger = finger;
    TAVIK_LOG("MatchThread::setId(). id=%s finger=%s.\n", strId.toUtf8().constData(),
              strFinger.toUtf8().constData());
}

void MatchThread::setUserFingers(const QStringList &names)
{
    userFingers = names;
}
