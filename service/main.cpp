#include "bus_caller.h"
#include "process_exit.h"
#include "service_names.h"
#include "tavik_log.h"
#include "test_dbus_service.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDebug>

namespace
{

constexpr int kExitBusLost = 1;

} // namespace

int main(int argc, char *argv[])
{
    // Before any thread starts: the log's form depends on where it goes.
    tavik::chooseSink();
    QCoreApplication app(argc, argv);
    BusCaller exported;
    TestDbusService service(&exported);

    // A stop request ends the work on the dongle first and then the loop,
    // between two bus calls.
    ProcessExit processExit;
    QObject::connect(&processExit, &ProcessExit::terminationRequested, &app, [&service] {
        service.shutDown();
        QCoreApplication::exit(0);
    });
    if (!processExit.watchSignals()) {
        TAVIK_ERR("main() termination signals are not watched.\n");
    }

    QDBusConnection bus = QDBusConnection::systemBus();
    // The object is registered only once the name is ours; a second instance
    // must not shadow the first one's interface.
    if (!bus.registerService(QString::fromLatin1(vfp::kService)) ||
        !bus.registerObject(QStringLiteral("/com/nimbra/test/VFingerprint"), &exported,
                            QDBusConnection::ExportAdaptors)) {
        qDebug() << "dbus service already registered!";
    } else {
        // Without its connection the service is gone for every client: it
        // exits so that it is started again.
        bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                    QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"),
                    &processExit, SLOT(onBusDisconnected()));
        QObject::connect(&processExit, &ProcessExit::busLost, &app, [&service] {
            service.shutDown();
            QCoreApplication::exit(kExitBusLost);
        });
    }

    // Served or not, the process stays up until it is stopped.
    return app.exec();
}
