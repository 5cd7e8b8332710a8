// placeholder: replaced by the finger name store implementation
#include "test_dbus_service.h"
void TestDbusService::DeleteFinger(QString, QString) {}
void TestDbusService::DeleteAllFingers(QString) {}
