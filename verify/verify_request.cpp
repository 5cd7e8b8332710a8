// placeholder: replaced by the verification implementation
#include "match_flag.h"
#include "test_dbus_service.h"
std::atomic<int32_t> g_bMatching{0};
void TestDbusService::Verify(QString) {}
void TestDbusService::StopVerify() {}
bool TestDbusService::waitMatchWorkerEnded() { return false; }
