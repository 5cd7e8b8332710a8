#include "test_dbus_service.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDebug>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TestDbusService service(&app);

    QDBusConnection bus = QDBusConnection::systemBus();
    // The object is registered only once the name is ours; a second instance
    // must not shadow the first one's interface.
    if (!bus.registerService(QStringLiteral("com.nimbra.test.VFingerprint")) ||
        !bus.registerObject(QStringLiteral("/com/nimbra/test/VFingerprint"), &app,
                            QDBusConnection::ExportAdaptors)) {
        qDebug() << "dbus service already registered!";
    }

    // Served or not, the process stays up until it is terminated from outside.
    app.exec();
    return 0;
}
