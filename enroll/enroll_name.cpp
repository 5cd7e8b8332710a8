// placeholder: replaced by the enrollment implementation
#include "enroll_name.h"
QString chooseEnrollName(const QString &finger) { return finger; }
