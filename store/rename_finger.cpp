// placeholder: replaced by the finger name store implementation
#include "test_dbus_service.h"
void TestDbusService::RenameFinger(QString, QString, QString) {}
