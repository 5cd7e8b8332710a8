// The device's interface as a client finds it: introspection lists the
// field's members with their signatures and argument names, every method
// listed is served, and every property listed reads with its type and
// refuses a write.

#include "bridge_fixture.h"

#include <QDBusVariant>
#include <QXmlStreamReader>

#include <map>

namespace bridgetest
{
namespace
{

// Kind is the element name; for methods and signals the signature joins the arg types, with each
// out arg prefixed by '>', and names keeps the arg names in order.
struct Member {
    QString kind; // method, signal, property
    QString signature;
    QStringList names;
};

// The device interface's members as introspection tells them.
std::map<QString, Member> introspectedMembers(const QString &xml)
{
    std::map<QString, Member> members;
    QXmlStreamReader reader(xml);
    // True only between the start and end of the device interface element.
    bool inDevice = false;
    // The latest method or signal seen; each following arg element belongs to it.
    QString current;
    while (!reader.atEnd()) {
        reader.readNext();
        // Text, comments and other tokens carry nothing needed here.
        if (!reader.isStartElement() && !reader.isEndElement()) {
            continue;
        }
        const QString element = reader.name().toString();
        if (element == QLatin1String("interface")) {
            // Any other interface, or the end of this one, turns it off, so same-named members of
            // the standard interfaces are not recorded.
            inDevice = reader.isStartElement() &&
                       reader.attributes().value(QLatin1String("name")) == kDeviceInterface;
            continue;
        }
        // End elements of members and args carry nothing needed.
        if (!inDevice || !reader.isStartElement()) {
            continue;
        }
        const QString name = reader.attributes().value(QLatin1String("name")).toString();
        if (element == QLatin1String("method") || element == QLatin1String("signal")) {
            current = name;
            // The entry is created even with no args, so a method without arguments gets an empty
            // signature.
            members[name].kind = element;
        } else if (element == QLatin1String("property")) {
            // A property has no args; its signature is its type attribute.
            members[name] = {
                element, reader.attributes().value(QLatin1String("type")).toString(), {}};
        } else if (element == QLatin1String("arg")) {
            const QString direction =
                reader.attributes().value(QLatin1String("direction")).toString();
            // ListEnrolledFingers has an in "s" and an out "as", giving "s>as"; signal args have
            // no direction and count as in, so EnrollStatus gives "sb".
            members[current].signature +=
                (direction == QLatin1String("out") ? QStringLiteral(">") : QString()) +
                reader.attributes().value(QLatin1String("type")).toString();
            members[current].names << name;
        }
    }
    return members;
}

class Interface : public BridgeFixture
{
};

TEST_F(Interface, ClientsFindTheFieldsMembersAndEveryOneIsServed)
{
    const QDBusMessage reply =
        root().call(kDevicePath, QStringLiteral("org.freedesktop.DBus.Introspectable"),
                    QStringLiteral("Introspect"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    const std::map<QString, Member> members =
        introspectedMembers(reply.arguments().value(0).toString());
    const std::map<QString, Member> expected = {
        {"ListEnrolledFingers", {"method", "s>as", {"username", "enrolled_fingers"}}},
        {"DeleteEnrolledFingers", {"method", "s", {"username"}}},
        {"DeleteEnrolledFingers2", {"method", "", {}}},
        {"DeleteEnrolledFinger", {"method", "s", {"finger_name"}}},
        {"Claim", {"method", "s", {"username"}}},
        {"Release", {"method", "", {}}},
        {"VerifyStart", {"method", "s", {"finger_name"}}},
        {"VerifyStop", {"method", "", {}}},
        {"EnrollStart", {"method", "s", {"finger_name"}}},
        {"EnrollStop", {"method", "", {}}},
        {"VerifyFingerSelected", {"signal", "s", {"finger_name"}}},
        {"VerifyStatus", {"signal", "sb", {"result", "done"}}},
        {"EnrollStatus", {"signal", "sb", {"result", "done"}}},
        {"name", {"property", "s", {}}},
        {"num-enroll-stages", {"property", "i", {}}},
        {"scan-type", {"property", "s", {}}},
        {"finger-present", {"property", "b", {}}},
        {"finger-needed", {"property", "b", {}}},
    };
    // Equal sizes, together with every expected name being found, rule out extra members.
    ASSERT_EQ(members.size(), expected.size());
    for (const auto &[name, want] : expected) {
        SCOPED_TRACE(name.toStdString());
        const auto found = members.find(name);
        ASSERT_NE(found, members.end());
        EXPECT_EQ(found->second.kind, want.kind);
        EXPECT_EQ(found->second.signature, want.signature);
        EXPECT_EQ(found->second.names, want.names);
        if (want.kind == QLatin1String("method")) {
            // Unclaimed, every method answers with one of the field's errors
            // (or a result), never "no such method".
            QList<QVariant> args;
            // Every method with an argument here takes a single string.
            if (want.signature.startsWith(QLatin1Char('s'))) {
                args << QStringLiteral("vfpcarol");
            }
            // Unclaimed, since the fixture gives each test a fresh bridge and Release follows each
            // call.
            const QDBusMessage answer = root().device(name, args);
            // An unknown method would fail with a org.freedesktop.DBus error, which this rejects.
            EXPECT_TRUE(answer.type() == QDBusMessage::ReplyMessage ||
                        answer.errorName().startsWith(QLatin1String("net.reactivated.Fprint.")))
                << answer.errorName().toStdString();
            // Drops any claim the call just made, so the next method starts unclaimed; the result
            // is ignored.
            root().device(QStringLiteral("Release"));
        } else if (want.kind == QLatin1String("property")) {
            const QVariant value = root().property(name);
            // QtDBus unmarshals s, i and b as QString, int and bool.
            const char *type = value.typeName();
            EXPECT_STREQ(type, want.signature == QLatin1String("s")   ? "QString"
                               : want.signature == QLatin1String("i") ? "int"
                                                                      : "bool");
            // Writes the current value back wrapped in QDBusVariant, since Properties.Set takes a
            // variant.
            const QDBusMessage set =
                root().call(kDevicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("Set"),
                            {kDeviceInterface, name, QVariant::fromValue(QDBusVariant(value))});
            EXPECT_EQ(set.errorName(),
                      QLatin1String("org.freedesktop.DBus.Error.PropertyReadOnly"));
        }
    }
    // GetAll returns the same five properties introspection lists.
    EXPECT_EQ(root().allProperties().size(), 5);
}

// The bus policy: only root owns the name; a user may call the device (and
// polkit decides), but nothing else of the bridge's connection.
TEST_F(Interface, OnlyRootOwnsTheNameAndUsersReachOnlyTheAPI)
{
    auto user = connect(&pamtest::kOutsider);
    // 4 is the do-not-queue flag of the D-Bus specification, so a refused request fails at once
    // instead of queueing.
    const QDBusMessage own =
        user->bus().call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("RequestName"))
                         << kFprintName << 4u);
    EXPECT_EQ(own.errorName(), QLatin1String("org.freedesktop.DBus.Error.AccessDenied"));
    // The same user still reaches the manager and reads device properties.
    EXPECT_EQ(user->manager(QStringLiteral("GetDevices")).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(user->property(QStringLiteral("scan-type")).toString(), QLatin1String("press"));
    // A standard interface on the same object is refused by the bus, so only the API's interfaces
    // are let through.
    const QDBusMessage ping = user->call(kDevicePath, QStringLiteral("org.freedesktop.DBus.Peer"),
                                         QStringLiteral("Ping"));
    EXPECT_EQ(ping.errorName(), QLatin1String("org.freedesktop.DBus.Error.AccessDenied"));
}

} // namespace
} // namespace bridgetest
