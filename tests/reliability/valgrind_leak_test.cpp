// A short cycle of every dongle flow with the service under valgrind
// memcheck: no definitely lost block.

#include "reliability_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <thread>

namespace
{

using namespace rel;

// Runs the service under valgrind memcheck, writing each process's memcheck log into a temporary
// directory that belongs to the test.
class ValgrindLeaks : public CycleFixture
{
protected:
    void SetUp() override
    {
        // QString::arg fills only %1 with the log directory and leaves %p for valgrind to turn
        // into the process id. The variable is set before the base setup runs.
        ASSERT_TRUE(logs.isValid());
        // The preload reaches the service through valgrind, which passes the
        // environment on to the program it runs.
        qputenv("VFP_SERVICE_EMULATOR",
                QStringLiteral("env LD_PRELOAD=libumockdev-preload.so.0 valgrind --leak-check=full "
                               "--errors-for-leak-kinds=definite --show-leak-kinds=definite "
                               "--num-callers=30 --log-file=%1/memcheck.%p.log")
                    .arg(logs.path())
                    .toLocal8Bit());
        CycleFixture::SetUp();
    }
    void TearDown() override
    {
        // The variable is unset only after the base teardown, so later tests in the same process
        // do not run under valgrind.
        CycleFixture::TearDown();
        qunsetenv("VFP_SERVICE_EMULATOR");
    }

    // Returns an empty string until valgrind has created a log, or when the log cannot be read.
    QString memcheckLog()
    {
        const QStringList found = QDir(logs.path()).entryList({QStringLiteral("memcheck.*.log")});
        if (found.isEmpty()) {
            return QString();
        }
        QFile f(logs.filePath(found.first()));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir logs;
};

TEST_F(ValgrindLeaks, ShortCycleLeavesNoDefiniteLeak)
{
    prepareCycles();
    for (int i = 0; i < 3 && !HasFailure(); ++i) {
        verifyCycle();
        enrollDeleteCycle(i);
    }
    // A template in slot 5 and a file for user "r" give rename, list and delete-all a finger to
    // act on.
    dongle().addTemplate(5, "other");
    plantFile(QStringLiteral("r"), "other");
    call(QStringLiteral("RenameFinger"),
         {QStringLiteral("r"), QStringLiteral("other"), QStringLiteral("renamed")});
    EXPECT_EQ(fileBytes(QStringLiteral("r")), QByteArray("renamed"));
    call(QStringLiteral("ListFingers"), {QStringLiteral("r")});
    call(QStringLiteral("DeleteAllFingers"), {QStringLiteral("r")});
    ASSERT_FALSE(HasFailure());

    // A terminated service gets its leak check; a killed one would not.
    ASSERT_EQ(::kill(static_cast<pid_t>(servicePid()), SIGTERM), 0);
    // Polls every 200 ms, for up to kStart, until valgrind has written its closing ERROR SUMMARY.
    const auto deadline = std::chrono::steady_clock::now() + timeouts::kStart;
    while (!memcheckLog().contains(QLatin1String("ERROR SUMMARY")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const QString log = memcheckLog();
    // Either line shows that the leak check ran at exit.
    ASSERT_TRUE(log.contains(QLatin1String("LEAK SUMMARY")) ||
                log.contains(QLatin1String("All heap blocks were freed")))
        << "no leak check ran:\n"
        << log.toStdString();
    // The count may contain commas, as in "1,024". A missing line, as when every heap block was
    // freed, counts as no loss.
    const QRegularExpressionMatch lost =
        QRegularExpression(QStringLiteral("definitely lost: ([\\d,]+) bytes")).match(log);
    const QRegularExpressionMatch errors =
        QRegularExpression(QStringLiteral("ERROR SUMMARY: (\\d+) errors")).match(log);
    std::fprintf(stderr, "memcheck %s; %s\n", lost.captured(0).toUtf8().constData(),
                 errors.captured(0).toUtf8().constData());
    EXPECT_TRUE(!lost.hasMatch() || lost.captured(1) == QLatin1String("0")) << log.toStdString();
    // With --errors-for-leak-kinds=definite, definite leaks are added to this error count as well.
    EXPECT_EQ(errors.captured(1), QStringLiteral("0")) << log.toStdString();
}

} // namespace
