// A stand-in for the polkit authority on the benchmark's private bus: fprintd
// asks it before every Claim, enrollment and verification, and it allows
// each one at once. The benchmark's peer section starts it beside fprintd.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QMap>

// CheckAuthorization's result: (is_authorized, is_challenge, details).
struct AuthorizationResult {
    bool authorized = true;
    bool challenge = false;
    QMap<QString, QString> details;
};
Q_DECLARE_METATYPE(AuthorizationResult)

QDBusArgument &operator<<(QDBusArgument &arg, const AuthorizationResult &r)
{
    arg.beginStructure();
    arg << r.authorized << r.challenge << r.details;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, AuthorizationResult &r)
{
    arg.beginStructure();
    arg >> r.authorized >> r.challenge >> r.details;
    arg.endStructure();
    return arg;
}

class AllowAll : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return QString(); }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() == QLatin1String("CheckAuthorization")) {
            return connection.send(message.createReply(QVariant::fromValue(AuthorizationResult())));
        }
        // Property reads and anything else: nothing to tell.
        return connection.send(message.createReply(QVariant::fromValue(QVariantMap())));
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<AuthorizationResult>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    AllowAll authority;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                   &authority) ||
        !bus.registerService(QStringLiteral("org.freedesktop.PolicyKit1"))) {
        return 1;
    }
    return app.exec();
}
