/*
 * Holds the id and finger a run reports under, set by setId, and a user's finger names, which
 * setUserFingers and userFingers copy under m_namesLock so that threads never see a half-assigned
 * list.
 */
#include "match_thread.h"

#include "tavik_log.h"

#include <QMutexLocker>

MatchThread::MatchThread(QObject *parent) : QThread(parent) {}

MatchThread::~MatchThread() = default;

void MatchThread::setId(const QString &id, const QString &finger)
{
    strId = id;
    strFinger = finger;
    TAVIK_DBG("MatchThread::setId(). id=%s finger=%s.\n", strId.toUtf8().constData(),
              strFinger.toUtf8().constData());
}

void MatchThread::setUserFingers(const QStringList &names)
{
    const QMutexLocker lock(&m_namesLock);
    m_userFingers = names;
}

QStringList MatchThread::userFingers() const
{
    const QMutexLocker lock(&m_namesLock);
    return m_userFingers;
}
