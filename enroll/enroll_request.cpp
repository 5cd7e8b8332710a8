// placeholder: replaced by the enrollment implementation
#include "enroll_flag.h"
#include "test_dbus_service.h"
std::atomic<bool> g_bEnrolling{false};
void TestDbusService::Enroll(QString, QString) {}
void TestDbusService::StopEnroll() {}
bool TestDbusService::stopEnrollWorker() { return false; }
