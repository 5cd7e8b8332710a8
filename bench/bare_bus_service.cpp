// The platform's share of a bus service: a QtCore/QtDBus program that owns the
// service's name and exports an adaptor of its interface with one property
// (so that the interface shows in introspection), and nothing else. The benchmark measures its
// memory beside the service's.

#include "service_names.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>

class BareAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.nimbra.test.VFingerprint")
    Q_PROPERTY(int State READ state)
public:
    explicit BareAdaptor(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    int state() const { return 1; }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    new BareAdaptor(&app);
    QDBusConnection bus = QDBusConnection::systemBus();
    bus.registerService(QString::fromLatin1(vfp::kService));
    bus.registerObject(QString::fromLatin1(vfp::kPath), &app, QDBusConnection::ExportAdaptors);
    return app.exec();
}

#include "bare_bus_service.moc"
