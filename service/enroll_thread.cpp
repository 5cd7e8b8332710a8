// placeholder: replaced by the service host implementation
#include "enroll_thread.h"
EnrollThread::EnrollThread(QObject *parent) : QThread(parent) {}
EnrollThread::~EnrollThread() {}
void EnrollThread::setId(const QString &id, const QString &finger) { strId = id; strFinger = finger; }
