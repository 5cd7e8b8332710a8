// placeholder: replaced by the service host implementation
#include "test_dbus_service.h"
#include <QCoreApplication>
int main(int argc, char *argv[]) { QCoreApplication app(argc, argv); TestDbusService s(&app); return app.exec(); }
