// The service is killed (SIGKILL) at random moments while it renames and
// deletes fingers: every finger name file then holds its old or its new
// content, never a partial or empty one, and nothing else is left behind.

#include "bus_names.h"
#include "reliability_support.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <random>
#include <set>
#include <thread>

namespace
{

using namespace rel;

constexpr int kUsers = 3;

QByteArray joined(const QStringList &names)
{
    return names.join(QLatin1Char(' ')).toUtf8();
}

class CrashSafety : public e2e::ServiceFixture
{
};

TEST_F(CrashSafety, KilledDuringRenamesAndDeletesLeavesOldOrNewContent)
{
    std::mt19937 random(
        static_cast<uint32_t>(qEnvironmentVariableIntValue("VFP_RELIABILITY_SEED")) + 4242u);
    int rounds = qEnvironmentVariableIntValue("VFP_RELIABILITY_ROUNDS");
    rounds = rounds > 0 ? rounds : 40;
    int serial = 0;
    int changed = 0;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        // Each user has a few names; the requests change all of them at once.
        std::vector<QByteArray> before(kUsers);
        std::vector<QByteArray> after(kUsers);
        std::vector<QString> methods(kUsers);
        for (int u = 0; u < kUsers; ++u) {
            const QString id = QStringLiteral("user%1").arg(u);
            QStringList names;
            if (fileExists(id)) {
                names = QString::fromUtf8(fileBytes(id)).split(QLatin1Char(' '));
            }
            while (names.size() < 4) {
                names << QStringLiteral("f%1").arg(serial++);
            }
            plantFile(id, joined(names));
            before[u] = joined(names);
            const QString old = names.at(static_cast<int>(random() % names.size()));
            QStringList changedNames = names;
            if (random() % 2 == 0) {
                const QString fresh = QStringLiteral("r%1").arg(serial++);
                changedNames.replaceInStrings(QRegularExpression(QStringLiteral("^%1$").arg(old)),
                                              fresh);
                methods[u] = QStringLiteral("RenameFinger");
                QDBusMessage m = QDBusMessage::createMethodCall(e2e::kService, e2e::kPath,
                                                                e2e::kInterface, methods[u]);
                m.setArguments({id, old, fresh});
                bus().send(m);
            } else {
                changedNames.removeAll(old);
                methods[u] = QStringLiteral("DeleteFinger");
                QDBusMessage m = QDBusMessage::createMethodCall(e2e::kService, e2e::kPath,
                                                                e2e::kInterface, methods[u]);
                m.setArguments({id, old});
                bus().send(m);
            }
            after[u] = joined(changedNames);
        }
        // The requests run one after the other, about half a second each.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1800));
        killService();
        for (int u = 0; u < kUsers; ++u) {
            const QString id = QStringLiteral("user%1").arg(u);
            const QByteArray now = fileBytes(id);
            EXPECT_TRUE(fileExists(id))
                << "round " << round << ": " << id.toStdString() << " vanished";
            EXPECT_TRUE(now == before[u] || now == after[u])
                << "round " << round << " " << methods[u].toStdString() << " " << id.toStdString()
                << ": '" << now.toStdString() << "' is neither '" << before[u].toStdString()
                << "' nor '" << after[u].toStdString() << "'";
            changed += now == after[u] && after[u] != before[u];
        }
        // Nothing but the users' files: no half-written temporary files.
        QStringList expected;
        for (int u = 0; u < kUsers; ++u) {
            expected << QStringLiteral("user%1").arg(u);
        }
        expected.sort();
        QStringList present = QDir(modeDir()).entryList(QDir::Files | QDir::Hidden);
        present.sort();
        EXPECT_EQ(present, expected) << "round " << round;
        for (const QString &stray : present) {
            if (!expected.contains(stray)) {
                QFile::remove(modeDir() + stray);
            }
        }
        settle(std::chrono::milliseconds(50));
        startService();
    }
    std::fprintf(stderr, "crash rounds=%d files changed before the kill=%d of %d\n", rounds,
                 changed, rounds * kUsers);
    // Kills before and after the rewrites both happened.
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, rounds * kUsers);
}

} // namespace
