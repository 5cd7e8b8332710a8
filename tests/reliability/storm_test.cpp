// Several bus clients, each on its own connection, call every method in
// random order while a finger taps the sensor without end (and, in one run,
// the dongle comes and goes): no crash, no deadlock, a property read is
// answered after every call, no worker run reports twice, and without unplugs
// every name in a user's finger name file is on the dongle whenever no call is
// under way (now and then one client enrolls alone) and at the end.

#include "bus_names.h"
#include "reliability_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace rel;

constexpr int kClients = 4;
// addFingerSlot from the bus appends any name: its calls go to a user of
// their own, left out of the comparison with the dongle.
const QString kSlotUser = QStringLiteral("slot-user");

struct Tally {
    QMutex lock;
    std::vector<std::string> failures;
    std::atomic<int> calls{0};
    std::atomic<int> enrolls{0};
    std::atomic<int> verifies{0};
    std::atomic<int> quietEnrolls{0}; // completed while no other client called
    // Held shared by every call; one client at a time takes it alone to let an
    // enrollment complete and to compare files and dongle while all is quiet.
    QReadWriteLock floor;

    void fail(const std::string &what)
    {
        QMutexLocker hold(&lock);
        failures.push_back(what);
    }
};

QByteArray fileOf(const QString &modeDir, const QString &id)
{
    QFile file(modeDir + id);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every name a user's file lists (empty entries aside) that is not on the
// dongle; `names` counts the names listed.
std::vector<std::string> namesMissingFromDongle(const QString &modeDir,
                                                const sim::SimulatedDongle &dongle, int &names)
{
    std::set<std::string> onDongle;
    for (const sim::Template &t : dongle.templates()) {
        onDongle.insert(t.name);
    }
    std::vector<std::string> missing;
    names = 0;
    for (const QString &id : QDir(modeDir).entryList(QDir::Files)) {
        if (id == kSlotUser) {
            continue;
        }
        for (const QByteArray &name : fileOf(modeDir, id).split(' ')) {
            if (name.isEmpty()) {
                continue;
            }
            ++names;
            if (!onDongle.count(name.toStdString())) {
                missing.push_back(id.toStdString() + " lists " + name.toStdString());
            }
        }
    }
    return missing;
}

// Without unplugs the files and the dongle agree whenever no call is under
// way: a client now and then enrolls alone, waits for the enrollment to
// complete, and compares.
struct QuietCheck {
    QString modeDir;
    const sim::SimulatedDongle *dongle;
};

void enrollAlone(QDBusConnection &bus, const QString &own, const QString &name,
                 const QuietCheck &quiet, Tally &tally)
{
    QWriteLocker alone(&tally.floor);
    const QByteArray before = fileOf(quiet.modeDir, own);
    QDBusMessage message = QDBusMessage::createMethodCall(
        e2e::kService, e2e::kPath, e2e::kInterface, QStringLiteral("Enroll"));
    message << own << name;
    ++tally.enrolls;
    if (bus.call(message, QDBus::Block, static_cast<int>(timeouts::kCall.count())).type() !=
        QDBusMessage::ReplyMessage) {
        tally.fail("Enroll alone: no reply");
        return;
    }
    QDeadlineTimer deadline(timeouts::scaled(10000).count());
    while (!deadline.hasExpired() && fileOf(quiet.modeDir, own) == before) {
        QThread::msleep(50);
    }
    if (fileOf(quiet.modeDir, own) != before) {
        ++tally.quietEnrolls;
    }
    int names = 0;
    for (const std::string &m : namesMissingFromDongle(quiet.modeDir, *quiet.dongle, names)) {
        tally.fail("while quiet: " + m + " which is not on the dongle");
    }
}

// One client: random calls until the deadline, a property read after each.
void runClient(int k, const QString &address, std::chrono::milliseconds length, Tally &tally,
               const QuietCheck *quiet)
{
    const QString connectionName = QStringLiteral("storm-%1").arg(k);
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
        if (!bus.isConnected()) {
            tally.fail("client " + std::to_string(k) + " cannot connect");
            return;
        }
        std::mt19937 random(1000u + static_cast<unsigned>(k));
        const QString own = QStringLiteral("u%1").arg(k);
        const auto name = [&] {
            return QStringLiteral("k%1%2").arg(k).arg(
                QLatin1Char(static_cast<char>('a' + random() % 5)));
        };
        const auto anyId = [&] {
            const int pick = static_cast<int>(random() % 8);
            return pick < 6 ? own : pick == 6 ? QStringLiteral("..") : QString();
        };
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < length.count()) {
            QString method;
            QList<QVariant> args;
            switch (random() % 12) {
            case 0:
            case 1:
                if (quiet != nullptr && random() % 3 == 0) {
                    enrollAlone(bus, own, name(), *quiet, tally);
                    continue;
                }
                method = QStringLiteral("Enroll");
                args = QList<QVariant>{QVariant(own), QVariant(name())};
                ++tally.enrolls;
                break;
            case 2:
                method = QStringLiteral("StopEnroll");
                break;
            case 3:
            case 4:
                method = QStringLiteral("Verify");
                args = QList<QVariant>{QVariant(name())};
                ++tally.verifies;
                break;
            case 5:
                method = QStringLiteral("StopVerify");
                break;
            case 6:
                method = QStringLiteral("ListFingers");
                args = QList<QVariant>{QVariant(anyId())};
                break;
            case 7:
                method = QStringLiteral("DeleteFinger");
                args = QList<QVariant>{QVariant(anyId()), QVariant(name())};
                break;
            case 8:
                method = QStringLiteral("DeleteAllFingers");
                args =
                    QList<QVariant>{QVariant(random() % 4 == 0 ? own : QStringLiteral("nobody"))};
                break;
            case 9:
                method = QStringLiteral("RenameFinger");
                args = QList<QVariant>{QVariant(anyId()), QVariant(name()), QVariant(name())};
                break;
            case 10:
                method = QStringLiteral("Claim");
                args = QList<QVariant>{QVariant(anyId()), QVariant(random() % 2 == 0)};
                break;
            case 11:
                if (random() % 2 == 0) {
                    method = QStringLiteral("addFingerSlot");
                    args = QList<QVariant>{QVariant(kSlotUser), QVariant(name())};
                } else {
                    method = QStringLiteral("SendMessage");
                    args = QList<QVariant>{QVariant(static_cast<int>(random() % 3)), QVariant(7),
                                           QVariant(QStringLiteral("storm"))};
                }
                break;
            }
            QReadLocker shared(&tally.floor);
            QDBusMessage message =
                QDBusMessage::createMethodCall(e2e::kService, e2e::kPath, e2e::kInterface, method);
            message.setArguments(args);
            const QDBusMessage reply =
                bus.call(message, QDBus::Block, static_cast<int>(timeouts::kCall.count()));
            ++tally.calls;
            if (reply.type() != QDBusMessage::ReplyMessage) {
                tally.fail(method.toStdString() + ": " + reply.errorMessage().toStdString());
                break;
            }
            QDBusMessage get = QDBusMessage::createMethodCall(
                e2e::kService, e2e::kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Get"));
            get << e2e::kInterface << QStringLiteral("State");
            const QDBusMessage value =
                bus.call(get, QDBus::Block, static_cast<int>(timeouts::kCall.count()));
            if (value.type() != QDBusMessage::ReplyMessage) {
                tally.fail("property read after " + method.toStdString() + ": " +
                           value.errorMessage().toStdString());
                break;
            }
        }
    }
    QDBusConnection::disconnectFromBus(connectionName);
}

// The log lines of each run of a worker: a run starts with `start`.
std::vector<QString> runsIn(const QString &log, const QRegularExpression &start)
{
    std::vector<QString> runs;
    QRegularExpressionMatchIterator it = start.globalMatch(log);
    std::vector<int> begins;
    while (it.hasNext()) {
        begins.push_back(it.next().capturedStart());
    }
    for (size_t i = 0; i < begins.size(); ++i) {
        const int end = i + 1 < begins.size() ? begins[i + 1] : log.size();
        runs.push_back(log.mid(begins[i], end - begins[i]));
    }
    return runs;
}

int finalsIn(const QString &run, const std::vector<QString> &markers)
{
    int n = 0;
    for (const QString &m : markers) {
        n += run.count(m);
    }
    return n;
}

class Storm : public e2e::ServiceFixture
{
protected:
    void storm(bool unplugs)
    {
        dongle().setTouchesPerEnroll(2);
        dongle().tap(-1);
        const auto length = std::chrono::milliseconds(runLength(60));
        Tally tally;
        const QuietCheck quiet{modeDir(), &dongle()};
        std::vector<std::unique_ptr<QThread>> clients;
        for (int k = 0; k < kClients; ++k) {
            clients.emplace_back(QThread::create(runClient, k, busAddress(), length,
                                                 std::ref(tally), unplugs ? nullptr : &quiet));
            clients.back()->start();
        }
        // The main thread keeps the bus flowing (signals) and works the dongle.
        std::mt19937 random(99);
        QElapsedTimer clock;
        clock.start();
        const auto running = [&] {
            return std::any_of(clients.begin(), clients.end(),
                               [](const auto &c) { return c->isRunning(); });
        };
        const auto bound = length + 2 * timeouts::kCall + timeouts::scaled(15000);
        while (running() && clock.elapsed() < bound.count()) {
            settle(std::chrono::milliseconds(300 + random() % 1500));
            if (unplugs && dongle().plugged() && random() % 3 == 0) {
                dongle().unplug();
                settle(std::chrono::milliseconds(100 + random() % 600));
                dongle().replug();
            }
        }
        for (auto &c : clients) {
            ASSERT_TRUE(c->wait(static_cast<unsigned long>(timeouts::kCall.count())))
                << "a client is stuck in a call";
        }
        if (!dongle().plugged()) {
            dongle().replug();
        }
        for (const std::string &f : tally.failures) {
            ADD_FAILURE() << f;
        }
        std::fprintf(stderr,
                     "storm unplugs=%d calls=%d enrolls=%d (completed alone %d) verifies=%d "
                     "seconds=%lld\n",
                     unplugs ? 1 : 0, tally.calls.load(), tally.enrolls.load(),
                     tally.quietEnrolls.load(), tally.verifies.load(),
                     static_cast<long long>(clock.elapsed() / 1000));
        if (!unplugs) {
            EXPECT_GT(tally.quietEnrolls.load(), 0) << "no enrollment ever completed";
        }

        // Every worker has let go once a deletion went through.
        call(QStringLiteral("StopEnroll"));
        call(QStringLiteral("DeleteFinger"), {QStringLiteral("nobody"), QStringLiteral("none")});
        ASSERT_TRUE(serviceRunning());
        ASSERT_EQ(property(QStringLiteral("Name")).userType(), QMetaType::QString);
        const auto seen = settle();

        // No run reported twice: on the bus in total, and per run in the log.
        const auto enrollFinals = only(seen, "EnrollStatus");
        EXPECT_LE(std::count_if(enrollFinals.begin(), enrollFinals.end(),
                                [](const auto &s) { return s.code != 2; }),
                  tally.enrolls.load());
        const auto verifyFinals = only(seen, "VerifyStatus");
        EXPECT_LE(std::count_if(verifyFinals.begin(), verifyFinals.end(),
                                [](const auto &s) { return s.msg != QLatin1String("storm"); }),
                  tally.verifies.load());
        const QString log = serviceLog();
        for (const QString &run :
             runsIn(log, QRegularExpression(QStringLiteral("EnrollThread::run\\(\\) start\\.")))) {
            EXPECT_LE(finalsIn(run, {QStringLiteral("EnrollThread::run() jsonMsg={\""),
                                     QStringLiteral("EnrollThread::run() jsonMsg={ \"subcode"),
                                     QStringLiteral("EnrollThread::run() complete.")}),
                      1)
                << run.left(3000).toStdString();
        }
        for (const QString &run :
             runsIn(log, QRegularExpression(QStringLiteral(
                             "MatchThread::run\\(\\) (fp_init\\(\\) ret=|sensor link busy)")))) {
            EXPECT_LE(
                finalsIn(run, {QStringLiteral("match pass. Unlock system."),
                               QStringLiteral("MatchThread::run() match not pass."),
                               QStringLiteral("MatchThread::run() end for device disconnection.")}),
                1)
                << run.left(3000).toStdString();
        }
        const QString report = sanitizerReport(log);
        EXPECT_TRUE(report.isEmpty()) << report.toStdString();
    }

    // Every name a user's file lists (empty entries aside) is on the dongle.
    void expectFilesOnDongle()
    {
        int names = 0;
        for (const std::string &m : namesMissingFromDongle(modeDir(), dongle(), names)) {
            ADD_FAILURE() << m << " which is not on the dongle";
        }
        std::fprintf(stderr, "storm names in files=%d templates=%zu\n", names,
                     dongle().templates().size());
    }
};

TEST_F(Storm, ClientsWithoutUnplugsLoseNothing)
{
    storm(false);
    expectFilesOnDongle();
}

TEST_F(Storm, ClientsWithUnplugsKeepTheServiceAnswering)
{
    storm(true);
}

} // namespace
