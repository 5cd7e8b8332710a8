// placeholder: replaced by the service host implementation
#include "test_dbus_service.h"
#include "enroll_thread.h"
#include "match_thread.h"
TestDbusService::TestDbusService(QObject *parent)
    : QDBusAbstractAdaptor(parent), nState(1), pEnrollThread(new EnrollThread), pMatchThread(new MatchThread) {}
TestDbusService::~TestDbusService() {}
QString TestDbusService::name() const { return QStringLiteral("tavik_k47_dongle"); }
int TestDbusService::state() const { return nState; }
int TestDbusService::type() const { return 2; }
int TestDbusService::capability() const { return 1; }
void TestDbusService::Claim(QString, bool) {}
void TestDbusService::SendMessage(int, int, QString) {}
bool TestDbusService::stopWorkers() { return false; }
