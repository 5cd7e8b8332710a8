/*
 * Helpers for the reliability tests: filter recorded bus signals by member, read a process's
 * resident memory and open descriptors from /proc, find a sanitizer report in a log, and read the
 * run length from the environment. CycleFixture runs whole verify and enroll-then-delete cycles
 * that the soak and leak tests repeat. Each cycle clears recorded signals first, so its counts
 * cover only its own signals. The cycles expect prepareCycles to have stored "keep" on the dongle.
 */
#include "reliability_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <iterator>

namespace rel
{

// Signals keep their recorded order.
std::vector<e2e::BusSignal> only(const std::vector<e2e::BusSignal> &all, const char *member)
{
    std::vector<e2e::BusSignal> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [member](const e2e::BusSignal &s) { return s.member == QLatin1String(member); });
    return out;
}

// A line such as "VmRSS:   12345 kB" yields 12345. The result is -1 when the status file cannot be
// opened or holds no such line.
long residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QString text = QString::fromLatin1(status.readAll());
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(text);
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

// Each entry in /proc/<pid>/fd is one open descriptor. QDir::System keeps special files in the
// listing, and the result is -1 when the directory is absent.
int openDescriptors(qint64 pid)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    return fds.exists()
               ? static_cast<int>(
                     fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size())
               : -1;
}

QString sanitizerReport(const QString &log)
{
    static const QRegularExpression report(
        QStringLiteral("(ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                       "UndefinedBehaviorSanitizer|SUMMARY: \\w+Sanitizer)"));
    const QRegularExpressionMatch m = report.match(log);
    // The excerpt starts 200 characters before the first marker, clipped at 0, and spans up to
    // 2000 characters. For a marker at 150 it starts at 0.
    return m.hasMatch() ? log.mid(std::max<qsizetype>(0, m.capturedStart() - 200), 2000)
                        : QString();
}

int occurrences(const QString &log, const QString &text)
{
    return log.count(text);
}

} // namespace rel

namespace rel
{

std::chrono::seconds runLength(int fallback)
{
    bool ok = false;
    const int fromEnv = qEnvironmentVariableIntValue("VFP_RELIABILITY_SECONDS", &ok);
    // Unset, non-numeric, zero or negative values fall back: "30" gives 30 s, while "0" or "-5"
    // give `fallback` seconds.
    return std::chrono::seconds(ok && fromEnv > 0 ? fromEnv : fallback);
}

} // namespace rel

namespace rel
{

void CycleFixture::prepareCycles()
{
    dongle().addTemplate(0, "keep");
    dongle().setTouchesPerEnroll(2);
    dongle().putFinger("keep");
}

void CycleFixture::verifyCycle()
{
    clearSignals();
    // No current user: any enrolled finger passes.
    call(QStringLiteral("Claim"), {QString(), true});
    // The "keep" finger is put back on the sensor before each verification.
    dongle().putFinger("keep");
    call(QStringLiteral("Verify"), {QString()});
    ASSERT_TRUE(waitForSignals(1)) << "no verification result";
    const auto seen = only(busSignals(), "VerifyStatus");
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].code, 0);
}

void CycleFixture::enrollDeleteCycle(int serial)
{
    clearSignals();
    const QString name = QStringLiteral("s%1").arg(serial);
    dongle().tap(-1);
    call(QStringLiteral("Enroll"), {QStringLiteral("soak"), name});
    // With two touches per enrollment, three EnrollStatus signals are expected, and the third must
    // carry code 0.
    ASSERT_TRUE(waitForSignals(3)) << "enrollment did not end";
    const auto seen = only(busSignals(), "EnrollStatus");
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(seen[2].code, 0);
    call(QStringLiteral("DeleteFinger"), {QStringLiteral("soak"), name});
    // Deleting the only finger of "soak" must remove its file and leave just the "keep" template
    // on the dongle.
    ASSERT_FALSE(fileExists(QStringLiteral("soak")));
    ASSERT_EQ(dongle().templates().size(), 1u);
}

} // namespace rel
