// The service's face on the bus: registration, introspection, properties,
// Claim, SendMessage and the mode directory at start.

#include "service_fixture.h"

#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace
{

using e2e::BusSignal;
using e2e::ServiceFixture;

// kService, kPath and kInterface address the service under test; describeInterface keeps only the
// interface whose name equals kInterface, and propertiesCall sends to kService at kPath.
const QString kService = QStringLiteral("com.nimbra.test.VFingerprint");
const QString kPath = QStringLiteral("/com/nimbra/test/VFingerprint");
const QString kInterface = QStringLiteral("com.nimbra.test.VFingerprint");
// The mode directory path as the service spells it, with its trailing slash; the test whose
// directory cannot be made expects exactly this text inside the service's mkpath log line.
const QString kModeDirInService =
    QStringLiteral("/usr/share/nimbra-authentication/modes/VFingerPrint/");

// gtest failure messages stream std::string, so Qt strings are converted before being appended
// with <<.
std::string str(const QString &s)
{
    return s.toStdString();
}

// One member or property of the interface description, written as
// "signal EnrollStatus(id:s code:i msg:s)" or "method ListFingers(id:s) -> (as)".
QStringList describeInterface(const QString &xml)
{
    // The XML is read as a stream. kind, name, in and result hold the member being built, from its
    // start tag through its arg tags, until its end tag emits one line.
    QStringList out;
    QXmlStreamReader r(xml);
    bool inInterface = false;
    QString kind, name, in, result;
    while (!r.atEnd()) {
        r.readNext();
        const QString element = r.name().toString();
        const QXmlStreamAttributes a = r.attributes();
        // Each interface start tag decides whether the elements up to its end tag are collected.
        // Only the interface named kInterface is, so other interfaces in the same XML add nothing.
        if (r.isStartElement() && element == QLatin1String("interface")) {
            inInterface = a.value(QLatin1String("name")) == kInterface;
        } else if (!inInterface) {
            // Every element outside the chosen interface stops here, before any branch below can
            // record it.
            continue;
        } else if (r.isStartElement() && element == QLatin1String("property")) {
            // A property has no child arguments to wait for, so it is emitted at its start tag,
            // e.g. "property State i read".
            out << QStringLiteral("property %1 %2 %3")
                       .arg(a.value(QLatin1String("name")), a.value(QLatin1String("type")),
                            a.value(QLatin1String("access")));
        } else if (r.isStartElement() &&
                   (element == QLatin1String("signal") || element == QLatin1String("method"))) {
            // A new signal or method clears both argument lists, so arguments of the previous
            // member never carry over into this one.
            kind = element;
            name = a.value(QLatin1String("name")).toString();
            in.clear();
            result.clear();
        } else if (r.isStartElement() && element == QLatin1String("arg")) {
            // An unnamed argument shows only its type. ListFingers' unnamed out argument of type
            // "as" becomes "as", which yields " -> (as)".
            const QString arg = a.value(QLatin1String("name")).isEmpty()
                                    ? a.value(QLatin1String("type")).toString()
                                    : QStringLiteral("%1:%2").arg(a.value(QLatin1String("name")),
                                                                  a.value(QLatin1String("type")));
            // Signal arguments are "out" in introspection; they are the
            // signal's parameters.
            const bool isResult = kind == QLatin1String("method") &&
                                  a.value(QLatin1String("direction")) == QLatin1String("out");
            // Arguments are joined with single spaces and no leading space, giving e.g. "id:s
            // code:i msg:s".
            QString &list = isResult ? result : in;
            list += (list.isEmpty() ? QString() : QStringLiteral(" ")) + arg;
        } else if (r.isEndElement() &&
                   (element == QLatin1String("signal") || element == QLatin1String("method"))) {
            // The line is emitted at the end tag, once all arguments are seen. The arrow part
            // appears only when the method has out arguments, so StopEnroll gives "method
            // StopEnroll()".
            out << QStringLiteral("%1 %2(%3)%4")
                       .arg(kind, name, in,
                            result.isEmpty() ? QString() : QStringLiteral(" -> (%1)").arg(result));
        } else if (r.isEndElement() && element == QLatin1String("interface")) {
            // Closing the interface stops collection, so members of a following interface are not
            // mixed in.
            inInterface = false;
        }
    }
    // Malformed XML fails the test here. The partial list is still returned, so the comparison can
    // show what was read.
    EXPECT_FALSE(r.hasError()) << str(r.errorString());
    return out;
}

// Builds a raw org.freedesktop.DBus.Properties call (Get, GetAll or Set) on the service's object.
// The caller receives the reply or the error message itself.
QDBusMessage propertiesCall(const QString &method, const QList<QVariant> &args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), method);
    m.setArguments(args);
    return m;
}

// Passes only for a normal method reply; for an error reply, the bus error text is printed.
void expectReply(const QDBusMessage &reply)
{
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << str(reply.errorMessage());
}

using BusInterface = ServiceFixture;

// The whole list is compared in order. Any reordering of properties, signals or methods, a renamed
// argument or a changed signature fails this test.
TEST_F(BusInterface, introspection_lists_signals_then_methods_in_table_order_with_argument_names)
{
    const QStringList expected = {
        "property Name s read",
        "property State i read",
        "property Type i read",
        "property Capability i read",
        "signal EnrollStatus(id:s code:i msg:s)",
        "signal VerifyStatus(id:s code:i msg:s)",
        "signal Touch(id:s pressed:b)",
        "method Claim(id:s claimed:b)",
        "method Enroll(id:s finger:s)",
        "method StopEnroll()",
        "method Verify(finger:s)",
        "method StopVerify()",
        "method DeleteFinger(id:s finger:s)",
        "method DeleteAllFingers(id:s)",
        "method ListFingers(id:s) -> (as)",
        "method RenameFinger(id:s finger:s newName:s)",
        "method SendMessage(type:i code:i msg:s)",
        "method addFingerSlot(id:s finger:s)",
    };
    EXPECT_EQ(describeInterface(introspect()), expected);
}

TEST_F(BusInterface, properties_read_singly_and_all_at_once)
{
    // Each property is first read alone. Its variant type must match as well as its value, so
    // State must come back as int 1. GetAll must then return exactly these four keys.
    const QVariantMap expected = {
        {"Name", QStringLiteral("tavik_k47_dongle")},
        {"State", 1},
        {"Type", 2},
        {"Capability", 1},
    };
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const QVariant value = property(it.key());
        EXPECT_EQ(value.userType(), it.value().userType()) << str(it.key());
        EXPECT_EQ(value, it.value()) << str(it.key());
    }
    EXPECT_EQ(allProperties(), expected);
}

TEST_F(BusInterface, property_write_is_refused_and_changes_nothing)
{
    // A snapshot of all properties is taken before any write, so nothing may change, not even to
    // an equal-looking value of another type.
    const QVariantMap before = allProperties();
    const QList<QPair<QString, QVariant>> writes = {
        {"Name", QStringLiteral("other")},
        {"State", 2},
        {"Type", 7},
        {"Capability", 0},
    };
    for (const auto &w : writes) {
        // Properties.Set takes the new value as a variant, hence the QDBusVariant wrapper. Each of
        // the four writes must come back as an error message.
        const QDBusMessage reply = bus().call(
            propertiesCall(QStringLiteral("Set"),
                           {kInterface, w.first, QVariant::fromValue(QDBusVariant(w.second))}));
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << str(w.first);
    }
    EXPECT_EQ(allProperties(), before);
    // Pins the baseline, so that two equally wrong maps cannot satisfy the comparison above.
    EXPECT_EQ(before.value("State"), 1);
}

// The current id is only visible through the id SendMessage(1, ...) puts
// into VerifyStatus.
TEST_F(BusInterface, claim_sets_replaces_and_empties_the_current_id_and_a_release_changes_nothing)
{
    // One Claim(id, claimed) call and the id that the next VerifyStatus must carry.
    struct Step {
        QString id;
        bool claimed;
        QString currentId; // afterwards
    };
    // Trace: "a",true sets a, and "b",true replaces it with b. "b",false, "c",false and "",false
    // all leave b. "",true empties it, and an id with a blank and a slash is kept verbatim. A
    // release never changes the id, whichever id it names.
    const std::vector<Step> steps = {
        {"a", true, "a"}, {"b", true, "b"}, {"b", false, "b"},        {"c", false, "b"},
        {"", false, "b"}, {"", true, ""},   {"u 1/x", true, "u 1/x"}, {"u 1/x", false, "u 1/x"},
    };
    // Probes before any Claim: the first VerifyStatus is expected with an empty id and code 0.
    expectReply(call("SendMessage", {1, 0, QString()}));
    std::vector<BusSignal> expected = {{"VerifyStatus", "", 0, ""}};
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        expectReply(call("Claim", {s.id, s.claimed}));
        // The step index is sent as the code, so each signal can be matched back to its step. The
        // msg is not compared in this test.
        expectReply(call("SendMessage", {1, int(i), QString()}));
        expected.push_back({"VerifyStatus", s.currentId, int(i), ""});
    }

    // Nine signals are expected: the probe plus one per step.
    const std::vector<BusSignal> seen = settle();
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].member, expected[i].member) << i;
        EXPECT_EQ(seen[i].id, expected[i].id) << i;
        EXPECT_EQ(seen[i].code, expected[i].code) << i;
    }
    // Claim logs its claimed flag as 1 or 0, and a release is logged just like a claim.
    EXPECT_TRUE(serviceLog().contains("TestDbusService::Claim(). id=a claimed=1\n"));
    EXPECT_TRUE(serviceLog().contains("TestDbusService::Claim(). id=c claimed=0\n"));
}

TEST_F(BusInterface, send_message_passes_type_1_on_as_verify_status_and_logs_every_call)
{
    // The claim makes every VerifyStatus below carry "u1".
    expectReply(call("Claim", {QStringLiteral("u1"), true}));
    struct Case {
        int type;
        int code;
        QString msg;
        QString logged; // the debug line, quoted as the debug channel prints a string
    };
    // Only type 1 produces a signal; types 0, 2, 3 and -1 are logged only. msg passes through
    // unchanged, including "%1 %2", which must not be treated as placeholders. The debug channel
    // quotes the string and escapes its inner quotes, as in {\"subcode\":3}.
    const std::vector<Case> cases = {
        {1, 7, "abc", R"("tavik SendMessage type=1 code=7 msg=abc")"},
        {0, 5, "x", R"("tavik SendMessage type=0 code=5 msg=x")"},
        {2, 5, "x", R"("tavik SendMessage type=2 code=5 msg=x")"},
        {1, 2, "m", R"("tavik SendMessage type=1 code=2 msg=m")"},
        {-1, 0, "y", R"("tavik SendMessage type=-1 code=0 msg=y")"},
        {1, -12, "%1 %2", R"("tavik SendMessage type=1 code=-12 msg=%1 %2")"},
        {1, 0, "", R"("tavik SendMessage type=1 code=0 msg=")"},
        {1, 1, R"({ "subcode":3})", R"("tavik SendMessage type=1 code=1 msg={ \"subcode\":3}")"},
        {3, 1, "z", R"("tavik SendMessage type=3 code=1 msg=z")"},
    };
    std::vector<BusSignal> expected;
    for (const Case &c : cases) {
        expectReply(call("SendMessage", {c.type, c.code, c.msg}));
        // Five of the nine cases are type 1, so five signals are expected, in call order.
        if (c.type == 1) {
            expected.push_back({"VerifyStatus", "u1", c.code, c.msg});
        }
    }

    const std::vector<BusSignal> seen = settle();
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].member, expected[i].member) << i;
        EXPECT_EQ(seen[i].id, expected[i].id) << i;
        EXPECT_EQ(seen[i].code, expected[i].code) << i;
        EXPECT_EQ(seen[i].msg, expected[i].msg) << i;
    }
    const QString log = serviceLog();
    for (const Case &c : cases) {
        // The expected text must be followed by a newline, so it has to end a log line.
        EXPECT_TRUE(log.contains(c.logged + "\n")) << str(c.logged) << "\nin\n" << str(log);
    }
}

TEST_F(BusInterface, calls_with_wrong_argument_types_or_unknown_members_are_refused)
{
    // Each call is malformed for the bus: an int id, a missing claimed argument, a string where
    // type is an int, a signal called as a method, a lower-case method name (member lookup is
    // case-sensitive), and an unknown name.
    const std::vector<std::pair<QString, QList<QVariant>>> calls = {
        {"Claim", {1, true}},
        {"Claim", {QStringLiteral("a")}},
        {"SendMessage", {QStringLiteral("1"), 7, QStringLiteral("abc")}},
        {"Touch", {QStringLiteral("a"), true}},
        {"claim", {QStringLiteral("a"), true}},
        {"NoSuchMethod", {}},
    };
    for (const auto &c : calls) {
        EXPECT_EQ(call(c.first, c.second).type(), QDBusMessage::ErrorMessage) << str(c.first);
    }
    // Refused calls reach neither a handler nor the signal path: no signal is emitted, and Claim
    // and SendMessage log nothing.
    EXPECT_TRUE(settle().empty());
    EXPECT_FALSE(serviceLog().contains("Claim()"));
    EXPECT_FALSE(serviceLog().contains("SendMessage"));
}

TEST_F(BusInterface, start_logs_the_construction_and_creates_the_missing_mode_directory_silently)
{
    // The directory exists after start and the constructor's line is logged. The absence of any
    // mkpath= line shows that the creation reported no failure.
    EXPECT_TRUE(QFileInfo(modeDir()).isDir());
    EXPECT_TRUE(serviceLog().contains("] TestDbusService::TestDbusService().\n"));
    EXPECT_FALSE(serviceLog().contains("mkpath="));
}

class BusInterfaceWithoutModesParent : public ServiceFixture
{
protected:
    // SetUp leaves the mode directory's parent absent, so start has to create the whole chain.
    bool modesParentExistsInSetUp() const override { return false; }
};

TEST_F(BusInterfaceWithoutModesParent, start_creates_the_mode_directory_with_its_parents)
{
    EXPECT_TRUE(QFileInfo(modesParent()).isDir());
    EXPECT_TRUE(QFileInfo(modeDir()).isDir());
    EXPECT_FALSE(serviceLog().contains("mkpath="));
}

class BusInterfaceStartedByTest : public ServiceFixture
{
protected:
    // SetUp leaves the service stopped, so the test can prepare the directory before it calls
    // startService itself.
    bool startServiceInSetUp() const override { return false; }
};

TEST_F(BusInterfaceStartedByTest, an_existing_mode_directory_is_kept_as_it_is)
{
    plantFile("u1", "thumb\n");
    // The modification time is taken before start: adding, removing or renaming an entry in the
    // directory would change it.
    const QDateTime created = QFileInfo(modeDir()).lastModified();
    ASSERT_NO_FATAL_FAILURE(startService());

    EXPECT_EQ(fileBytes("u1"), QByteArray("thumb\n"));
    // Exactly the planted file remains, with its bytes intact.
    EXPECT_EQ(QDir(modeDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList{"u1"});
    EXPECT_EQ(QFileInfo(modeDir()).lastModified(), created);
    EXPECT_FALSE(serviceLog().contains("mkpath="));
}

TEST_F(BusInterfaceStartedByTest, a_mode_directory_that_cannot_be_made_is_logged_and_start_goes_on)
{
    // A plain file where the directory belongs makes the creation fail.
    QFile blocker(modesParent() + "/VFingerPrint");
    // The blocking file is created empty, at the path where the mode directory would go.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ASSERT_NO_FATAL_FAILURE(startService());

    // The failure is logged with the path as the service spells it, followed by a period and a
    // newline.
    EXPECT_TRUE(serviceLog().contains(
        "] TestDbusService::TestDbusService() mkpath=" + kModeDirInService + ".\n"))
        << str(serviceLog());
    // Start neither removes nor replaces the blocking file.
    EXPECT_TRUE(QFileInfo(blocker.fileName()).isFile());
    // The service still answers property reads after the failed creation.
    EXPECT_EQ(property("Name"), QStringLiteral("tavik_k47_dongle"));
}

TEST_F(BusInterface, a_second_instance_reports_the_name_taken_and_runs_on_while_the_first_serves)
{
    // A positive value is taken as the second instance having started.
    ASSERT_GT(startSecondInstance(), 0);
    ASSERT_TRUE(waitForSecondInstanceLog("dbus service already registered!"))
        << str(secondInstanceLog());

    // The first still owns the name and answers.
    QDBusMessage owner =
        QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    // The bus daemon reports the pid behind the well-known name. Its being servicePid() shows that
    // the first instance still owns the name.
    owner << kService;
    const QDBusReply<uint> pid = bus().call(owner);
    ASSERT_TRUE(pid.isValid()) << str(pid.error().message());
    EXPECT_EQ(qint64(pid.value()), servicePid());
    expectReply(call("Claim", {QStringLiteral("first"), true}));
    expectReply(call("SendMessage", {1, 3, QStringLiteral("still here")}));
    // A signal carrying "first" and "still here" shows that the first instance handled both calls.
    ASSERT_TRUE(waitForSignals(1));
    const BusSignal s = busSignals().front();
    EXPECT_EQ(s.id, "first");
    EXPECT_EQ(s.msg, "still here");

    EXPECT_TRUE(secondInstanceRunning());
    // The message must appear exactly once, and only in the second instance's log.
    EXPECT_EQ(secondInstanceLog().count("dbus service already registered!"), 1);
    EXPECT_FALSE(serviceLog().contains("already registered"));
}

} // namespace
