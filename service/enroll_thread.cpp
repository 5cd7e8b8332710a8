/*
 * Stores the id and finger name that setId gives a later run.
 */
#include "enroll_thread.h"

EnrollThread::EnrollThread(QObject *parent) : QThread(parent) {}

EnrollThread::~EnrollThread() = default;

void EnrollThread::setId(const QString &id, const QString &finger)
{
    strId = id;
    strFinger = finger;
}
