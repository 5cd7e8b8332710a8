// placeholder: replaced by the enrollment implementation
#include "enroll_thread.h"
void EnrollThread::run() {}
