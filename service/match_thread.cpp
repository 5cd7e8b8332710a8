// placeholder: replaced by the service host implementation
#include "match_thread.h"
MatchThread::MatchThread(QObject *parent) : QThread(parent) {}
MatchThread::~MatchThread() {}
void MatchThread::setId(const QString &id, const QString &finger) { strId = id; strFinger = finger; }
void MatchThread::setUserFingers(const QStringList &names) { userFingers = names; }
