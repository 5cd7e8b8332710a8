// The service is killed (SIGKILL) at random moments while it enrolls,
// renames and deletes fingers of several users; in half the rounds the reply
// to one of the finger table reads of the round never comes. After each
// restart and the next use of the dongle, every finger name file holds a
// whole list, every listed name is a template on the dongle and every
// template is listed, and nothing is left behind: no temporary file, no
// change record.

#include "bus_names.h"
#include "instructions.h"
#include "reliability_support.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <map>
#include <random>
#include <set>
#include <thread>

namespace
{

using namespace rel;

constexpr int kUsers = 3;
constexpr int kNamesPerUser = 2;

class CrashSafety : public e2e::ServiceFixture
{
protected:
    QString user(int u) const { return QStringLiteral("user%1").arg(u); }

    QStringList listed(const QString &id)
    {
        return fileExists(id) ? QString::fromUtf8(fileBytes(id)).split(QLatin1Char(' '))
                              : QStringList();
    }

    // Each user lists at least a few names, each a template on the dongle.
    void topUp()
    {
        for (int u = 0; u < kUsers; ++u) {
            QStringList names = listed(user(u));
            bool added = false;
            while (names.size() < kNamesPerUser) {
                const QString name = QStringLiteral("f%1").arg(m_serial++);
                names << name;
                dongle().addTemplate(freeFid(), name.toStdString());
                added = true;
            }
            if (added)
                plantFile(user(u), names.join(QLatin1Char(' ')).toUtf8());
        }
    }

    int freeFid()
    {
        std::set<int> used;
        for (const auto &t : dongle().templates())
            used.insert(t.fid);
        int fid = 0;
        while (used.count(fid))
            ++fid;
        return fid;
    }

    void send(const QString &method, const QList<QVariant> &args)
    {
        QDBusMessage m =
            QDBusMessage::createMethodCall(e2e::kService, e2e::kPath, e2e::kInterface, method);
        m.setArguments(args);
        bus().send(m);
    }

    // One random request per user; they run one after the other.
    void sendRequests(std::mt19937 &random)
    {
        for (int u = 0; u < kUsers; ++u) {
            const QString id = user(u);
            const QStringList names = listed(id);
            const QString some = names.value(static_cast<int>(random() % names.size()));
            const QString fresh = QStringLiteral("r%1").arg(m_serial++);
            switch (random() % 4) {
            case 0:
                send(QStringLiteral("DeleteFinger"), {id, some});
                break;
            case 1:
                send(QStringLiteral("RenameFinger"), {id, some, fresh});
                break;
            case 2:
                send(QStringLiteral("DeleteAllFingers"), {id});
                break;
            case 3:
                send(QStringLiteral("Enroll"), {id, fresh});
                break;
            }
        }
    }

    // The kinds of the change records standing at the kill.
    QStringList recordKinds()
    {
        QStringList kinds;
        for (const QString &name : QDir(stateDir()).entryList(QDir::Files)) {
            QFile f(stateDir() + name);
            if (f.open(QIODevice::ReadOnly))
                kinds << QString::fromUtf8(f.readLine().trimmed());
        }
        return kinds;
    }

    // The next use of the dongle settles what the kill interrupted.
    void useTheDongle()
    {
        dongle().liftFinger();
        call(QStringLiteral("Verify"), {QString()});
        call(QStringLiteral("StopVerify"));
    }

    void expectAgreement(int round)
    {
        std::multiset<std::string> names;
        for (const QString &id : QDir(modeDir()).entryList(QDir::Files | QDir::Hidden)) {
            EXPECT_TRUE(id.startsWith(QLatin1String("user")))
                << "round " << round << ": " << id.toStdString();
            for (const QString &name : listed(id))
                names.insert(name.toStdString());
        }
        std::multiset<std::string> templates;
        for (const auto &t : dongle().templates())
            templates.insert(t.name);
        EXPECT_EQ(names, templates) << "round " << round;
        EXPECT_TRUE(QDir(stateDir()).entryList(QDir::Files).isEmpty()) << "round " << round;
    }

    int m_serial = 0;
};

TEST_F(CrashSafety, KilledAnywhereFilesAndDongleAgreeAfterTheNextUse)
{
    std::mt19937 random(
        static_cast<uint32_t>(qEnvironmentVariableIntValue("VFP_RELIABILITY_SEED")) + 4242u);
    int rounds = qEnvironmentVariableIntValue("VFP_RELIABILITY_ROUNDS");
    rounds = rounds > 0 ? rounds : 40;
    dongle().setTouchesPerEnroll(2);
    std::map<QString, int> windows; // record kind at the kill -> rounds
    int changed = 0;
    int lostRounds = 0;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        topUp();
        std::multiset<std::string> before;
        for (const auto &t : dongle().templates())
            before.insert(t.name);
        dongle().tap(-1);
        // One of the first table reads of the round gets no answer: the
        // preparation's, a settling's, a rename's or a worker's.
        const bool lose = random() % 2 == 0;
        if (lose) {
            dongle().dropReplyToNth(sim::ins::kTableRead, static_cast<int>(random() % 4));
            ++lostRounds;
        }
        sendRequests(random);
        // A lost reply holds its request for the 5 s transfer timeout; the
        // kill then comes after the request acted on what it got.
        const int head = lose ? 5000 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(head + random() % 2000));
        killService();
        dongle().dropReplyToNth(sim::ins::kTableRead, -1);
        for (const QString &kind : recordKinds())
            ++windows[kind];

        startService();
        useTheDongle();
        expectAgreement(round);
        std::multiset<std::string> after;
        for (const auto &t : dongle().templates())
            after.insert(t.name);
        changed += after != before;
    }
    QStringList figures;
    for (const auto &w : windows)
        figures << QStringLiteral("%1=%2").arg(w.first).arg(w.second);
    std::fprintf(stderr,
                 "crash rounds=%d with a table reply lost=%d rounds with a change before the "
                 "kill=%d records at the kill: %s\n",
                 rounds, lostRounds, changed, figures.join(QLatin1Char(' ')).toUtf8().constData());
    // Kills both before and after changes happened.
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, rounds);
}

} // namespace
