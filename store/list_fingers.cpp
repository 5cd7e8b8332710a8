// placeholder: replaced by the finger name store implementation
#include "test_dbus_service.h"
QStringList TestDbusService::ListFingers(QString) { return {}; }
void TestDbusService::addFingerSlot(QString, QString) {}
