// Where the log goes while a finger is awaited. When standard error is the
// stream JOURNAL_STREAM names (as systemd sets it for the journal), every
// line carries its priority and a poll that repeats the one before writes
// nothing; the wait is summed up instead. Anywhere else, and with
// VFINGERPRINT_LOG_ALL, every poll is written whole. Either way the client
// sees the same verification.

#include "instructions.h"
#include "service_fixture.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryFile>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using namespace sim::ins;

// A poll that found no finger, as every line of it reads after "tavik[N] ".
const QStringList kPollWithoutFinger = {
    QStringLiteral("tvfp_cmd start."),
    QStringLiteral("tvfp_cmd cmd=0x75 p1=0 p2=2."),
    QStringLiteral("sync_trans start ins=0x75 p1=0x00 p2=0x02 len=0."),
    QStringLiteral("sync_trans libusb_submit_transfer ret=0."),
    QStringLiteral("fpc_cmd_send_msg_cb start."),
    QStringLiteral("fpc_cmd_send_msg_cb actual_length=512 length=512."),
    QStringLiteral("fpc_cmd_send_msg_cb end."),
    QStringLiteral("sync_trans libusb_handle_events end. ret=0."),
    QStringLiteral("sync_trans libusb_submit_transfer ret=0."),
    QStringLiteral("read_msg_cb start."),
    QStringLiteral("read_msg_cb actual_length=512 length=512."),
    QStringLiteral("read_msg_cb llHeader=0x3300100152 llLength=0x0 g_llStatus=0x9000."),
    QStringLiteral("read_msg_cb data is right."),
    QStringLiteral("read_msg_cb g_cIns=0x75."),
    QStringLiteral("read_msg_cb g_nSyscRunning=0."),
    QStringLiteral("read_msg_cb end."),
    QStringLiteral("sync_trans end successful."),
    QStringLiteral("tvfp_cmd while."),
    QStringLiteral("tvfp_cmd end. ret=0"),
    QStringLiteral("tvfp_is_touched end. g_bTouched=0 ret=0"),
    QStringLiteral("MatchThread::run() touch=0 ret=0."),
};

// "At most a handful of lines" for twenty seconds of polling.
constexpr int kHandful = 5;

QStringList logLines(const QString &log)
{
    QStringList lines = log.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// A line without its priority and "tavik[N] "; lines not of the service's
// own form (Qt's) stay as they are.
QString textOf(const QString &line)
{
    static const QRegularExpression head(QStringLiteral("^(<[0-7]>)?tavik\\[\\d+\\] "));
    QString text = line;
    return text.remove(head);
}

QStringList textsOf(const QString &log)
{
    QStringList out;
    for (const QString &line : logLines(log)) {
        out << textOf(line);
    }
    return out;
}

// Every poll without a finger that was written, each as its texts.
std::vector<QStringList> pollsWithoutFinger(const QString &log)
{
    const QStringList texts = textsOf(log);
    const int size = static_cast<int>(kPollWithoutFinger.size());
    std::vector<QStringList> out;
    for (int i = size - 1; i < texts.size(); ++i) {
        if (texts[i] == kPollWithoutFinger.last()) {
            out.push_back(texts.mid(i - size + 1, size));
        }
    }
    return out;
}

// How many lines have exactly this priority and text.
int countOf(const QString &log, const QString &priority, const QString &text)
{
    const QRegularExpression line(
        QStringLiteral("^%1tavik\\[\\d+\\] %2$")
            .arg(QRegularExpression::escape(priority), QRegularExpression::escape(text)),
        QRegularExpression::MultilineOption);
    int n = 0;
    for (auto it = line.globalMatch(log); it.hasNext(); it.next()) {
        ++n;
    }
    return n;
}

struct WaitSummary {
    QString how;
    int polls = 0;
};

// The lines that sum up waits of `who` for `awaited`, in order.
std::vector<WaitSummary> summaries(const QString &log, const QString &who, const QString &awaited)
{
    const QRegularExpression line(
        QStringLiteral("^<6>tavik\\[\\d+\\] %1 wait for %2 ended by ([a-z ]+)\\. "
                       "polls=(\\d+) seconds=\\d+\\.$")
            .arg(QRegularExpression::escape(who), QRegularExpression::escape(awaited)),
        QRegularExpression::MultilineOption);
    std::vector<WaitSummary> out;
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const auto m = it.next();
        out.push_back({m.captured(1), m.captured(2).toInt()});
    }
    return out;
}

std::vector<e2e::BusSignal> named(const std::vector<e2e::BusSignal> &all, const QString &member)
{
    std::vector<e2e::BusSignal> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const e2e::BusSignal &s) { return s.member == member; });
    return out;
}

// "DEVICE:INODE" of a file that is not the service's standard error.
std::string streamOfAnotherFile(QTemporaryFile &file)
{
    struct stat st {
    };
    if (!file.open() || ::stat(file.fileName().toLocal8Bit().constData(), &st) != 0) {
        ADD_FAILURE() << "no file to name";
        return {};
    }
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class JournalLogTest : public e2e::ServiceFixture
{
protected:
    bool startServiceInSetUp() const override { return false; }

    void startUnderJournal(bool everyLine = false)
    {
        std::vector<std::string> env = {"JOURNAL_STREAM=" + serviceLogStream()};
        if (everyLine) {
            env.push_back("VFINGERPRINT_LOG_ALL=1");
        }
        setServiceEnvironment(env);
        startService();
    }

    size_t polls()
    {
        const auto ins = dongle().instructions();
        return static_cast<size_t>(std::count(ins.begin(), ins.end(), kTouchPoll));
    }

    // A verification for u1, whose finger a1 the dongle holds, waiting for a
    // finger once the dongle has seen `count` polls.
    void verifyUntilPolls(size_t count)
    {
        dongle().addTemplate(0, "a1");
        plantFile("u1", "a1");
        call("Claim", {QStringLiteral("u1"), true});
        call("Verify", {QStringLiteral("a1")});
        ASSERT_TRUE(dongle().waitForCount(kTouchPoll, count, timeouts::kSignal))
            << "the worker does not poll";
    }

    std::optional<e2e::BusSignal> oneVerifyStatus()
    {
        if (!waitForSignals(1)) {
            return std::nullopt;
        }
        const auto seen = named(settle(), QStringLiteral("VerifyStatus"));
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? std::nullopt : std::optional<e2e::BusSignal>(seen.front());
    }
};

// --- Where the log goes, over a wait of 20 s -----------------------------

enum class Sink { File, Journal, JournalEveryLine, StreamOfAnotherFile };

struct SinkCase {
    const char *name;
    Sink sink;
    bool prefixed;  // every line begins with its priority
    bool everyPoll; // every poll is written whole
};

void PrintTo(const SinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class WhereTheLogGoes : public JournalLogTest, public ::testing::WithParamInterface<SinkCase>
{
};

TEST_P(WhereTheLogGoes, TwentySecondsOfPollingThenTheFingerVerifies)
{
    const SinkCase &c = GetParam();
    QTemporaryFile other(QDir::tempPath() + QStringLiteral("/vfp-other-stream-XXXXXX"));
    switch (c.sink) {
    case Sink::File:
        startService();
        break;
    case Sink::Journal:
        startUnderJournal();
        break;
    case Sink::JournalEveryLine:
        startUnderJournal(true);
        break;
    case Sink::StreamOfAnotherFile:
        setServiceEnvironment({"JOURNAL_STREAM=" + streamOfAnotherFile(other)});
        startService();
        break;
    }
    ASSERT_FALSE(HasFatalFailure());
    verifyUntilPolls(3);
    ASSERT_FALSE(HasFatalFailure());

    const int linesBefore = logLines(serviceLog()).size();
    const size_t pollsBefore = polls();
    settle(std::chrono::seconds(20));
    const int linesWhileWaiting = logLines(serviceLog()).size() - linesBefore;
    const size_t pollsWhileWaiting = polls() - pollsBefore;
    dongle().putFinger("a1");

    const auto status = oneVerifyStatus();
    ASSERT_TRUE(status.has_value()) << "no VerifyStatus";
    EXPECT_EQ(status->id, QStringLiteral("u1"));
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(status->msg, QString());

    const QString log = serviceLog();
    const QStringList lines = logLines(log);
    const size_t allPolls = polls();
    ASSERT_GE(pollsWhileWaiting, 50u) << "the wait was too short to tell";

    static const QRegularExpression prefixed(QStringLiteral("^<[3467]>tavik\\[\\d+\\] "));
    const auto withPriority = std::count_if(
        lines.begin(), lines.end(), [](const QString &l) { return prefixed.match(l).hasMatch(); });
    EXPECT_EQ(withPriority, c.prefixed ? lines.size() : 0) << log.toStdString();

    // Each poll written is written exactly as before, only its priority in front.
    const auto written = pollsWithoutFinger(log);
    for (const QStringList &poll : written) {
        EXPECT_EQ(poll, kPollWithoutFinger);
    }
    const auto summed =
        summaries(log, QStringLiteral("MatchThread::run()"), QStringLiteral("a touch"));
    if (c.everyPoll) {
        EXPECT_EQ(written.size(), allPolls - 1); // the last poll found the finger
        EXPECT_GE(linesWhileWaiting, static_cast<int>(kPollWithoutFinger.size()) *
                                         (static_cast<int>(pollsWhileWaiting) - 1));
        EXPECT_TRUE(summed.empty());
    } else {
        EXPECT_EQ(written.size(), 1u);
        EXPECT_LE(linesWhileWaiting, kHandful) << log.toStdString();
        ASSERT_EQ(summed.size(), 1u) << log.toStdString();
        EXPECT_EQ(summed[0].how, QStringLiteral("touch"));
        EXPECT_EQ(summed[0].polls, static_cast<int>(allPolls));
    }
    // The poll that found the finger is never left out.
    EXPECT_EQ(countOf(log, c.prefixed ? QStringLiteral("<7>") : QString(),
                      QStringLiteral("tvfp_is_touched end. g_bTouched=1 ret=0")),
              1);
}

INSTANTIATE_TEST_SUITE_P(Sinks, WhereTheLogGoes,
                         ::testing::Values(SinkCase{"StandardErrorAFile", Sink::File, false, true},
                                           SinkCase{"TheJournal", Sink::Journal, true, false},
                                           SinkCase{"TheJournalWithEveryLineAsked",
                                                    Sink::JournalEveryLine, true, true},
                                           SinkCase{"AJournalStreamThatIsAnotherFile",
                                                    Sink::StreamOfAnotherFile, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- How a wait ends, under the journal ------------------------------------

enum class Ending { Touch, Unplug, Stop };

struct EndingCase {
    const char *name;
    Ending ending;
    std::optional<int> code; // the VerifyStatus the client sees, if any
    const char *how;         // as the summary names it
    const char *priority;    // and the line that tells the outcome
    const char *outcome;
};

void PrintTo(const EndingCase &c, std::ostream *os)
{
    *os << c.name;
}

class HowAWaitEnds : public JournalLogTest, public ::testing::WithParamInterface<EndingCase>
{
};

TEST_P(HowAWaitEnds, TheSummaryAndTheOutcomeShowAtTheirPriority)
{
    const EndingCase &c = GetParam();
    startUnderJournal();
    ASSERT_FALSE(HasFatalFailure());
    verifyUntilPolls(20);
    ASSERT_FALSE(HasFatalFailure());

    switch (c.ending) {
    case Ending::Touch:
        dongle().putFinger("a1");
        break;
    case Ending::Unplug:
        dongle().unplug();
        break;
    case Ending::Stop:
        call("StopVerify");
        break;
    }
    if (c.code) {
        const auto status = oneVerifyStatus();
        ASSERT_TRUE(status.has_value()) << "no VerifyStatus";
        EXPECT_EQ(status->code, *c.code);
    } else {
        EXPECT_TRUE(named(settle(), QStringLiteral("VerifyStatus")).empty());
    }
    ASSERT_TRUE(waitForLog(QStringLiteral("ended by %1.").arg(QLatin1String(c.how))));

    const QString log = serviceLog();
    EXPECT_EQ(countOf(log, QLatin1String(c.priority), QLatin1String(c.outcome)), 1)
        << log.toStdString();
    const auto summed =
        summaries(log, QStringLiteral("MatchThread::run()"), QStringLiteral("a touch"));
    ASSERT_EQ(summed.size(), 1u) << log.toStdString();
    EXPECT_EQ(summed[0].how, QLatin1String(c.how));
    // Every poll is counted; one the unplug cut short never reached the dongle.
    EXPECT_GE(summed[0].polls, static_cast<int>(polls()));
    EXPECT_LE(summed[0].polls, static_cast<int>(polls()) + 1);
    EXPECT_EQ(pollsWithoutFinger(log).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, HowAWaitEnds,
    ::testing::Values(EndingCase{"FingerVerifies", Ending::Touch, 0, "touch", "<6>",
                                 "MatchThread::run() match pass."},
                      EndingCase{"DongleUnplugged", Ending::Unplug, 4, "device disconnection",
                                 "<3>", "MatchThread::run() end for device disconnection."},
                      EndingCase{"StopVerify", Ending::Stop, std::nullopt, "stop", "<6>",
                                 "Need to exist. g_bMatching=2."}),
    [](const auto &info) { return std::string(info.param.name); });

// A poll is left out only while it repeats the one before: garbled replies
// show, and so does the first good one after them.
TEST_F(JournalLogTest, RepliesThatChangeAreWrittenAgain)
{
    startUnderJournal();
    ASSERT_FALSE(HasFatalFailure());
    verifyUntilPolls(10);
    ASSERT_FALSE(HasFatalFailure());

    const size_t before = polls();
    dongle().setReplyFault(sim::ReplyFault::WrongHeader);
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, before + 5, timeouts::kSignal));
    dongle().setReplyFault(sim::ReplyFault::None);
    const size_t healed = polls();
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, healed + 5, timeouts::kSignal));
    dongle().putFinger("a1");
    const auto status = oneVerifyStatus();
    ASSERT_TRUE(status.has_value()) << "no VerifyStatus";
    EXPECT_EQ(status->code, 0);

    // From the first poll on (the reset's reply reads like a poll's).
    const QString all = serviceLog();
    const QString log = all.mid(all.indexOf(QStringLiteral("tvfp_cmd cmd=0x75")));
    // A reply that makes no sense is a warning each time, never left out.
    const int wrong =
        countOf(log, QStringLiteral("<4>"), QStringLiteral("read_msg_cb data is wrong."));
    EXPECT_GE(wrong, 4);
    EXPECT_LE(wrong, static_cast<int>(healed - before) + 1);
    // The first garbled reply shows whole, the repeats of it do not.
    EXPECT_EQ(countOf(log, QStringLiteral("<7>"),
                      QStringLiteral("read_msg_cb llHeader=0x3400100152 llLength=0x0 "
                                     "g_llStatus=0x9000.")),
              1);
    // The first good reply after them differs from the poll before: shown again.
    EXPECT_EQ(countOf(log, QStringLiteral("<7>"),
                      QStringLiteral("read_msg_cb llHeader=0x3300100152 llLength=0x0 "
                                     "g_llStatus=0x9000.")),
              2);
}

// An enrollment under the journal: its touch and lift waits are summed up,
// and the client sees the same enrollment.
TEST_F(JournalLogTest, EnrollmentWaitsAreSummedUp)
{
    dongle().setTouchesPerEnroll(2);
    startUnderJournal();
    ASSERT_FALSE(HasFatalFailure());
    call("Enroll", {QStringLiteral("u1"), QStringLiteral("f1")});
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, 15, timeouts::kSignal));

    dongle().putFinger(); // first touch, then held down
    ASSERT_TRUE(waitForSignals(1));
    const size_t held = polls();
    ASSERT_TRUE(dongle().waitForCount(kTouchPoll, held + 15, timeouts::kSignal));
    dongle().liftFinger();
    ASSERT_TRUE(waitForLog(QStringLiteral("wait for the finger to lift ended by lift.")));
    dongle().tap(1); // the second touch, lifted at once
    ASSERT_TRUE(waitForSignals(3));

    QStringList seen;
    for (const e2e::BusSignal &s : named(settle(), QStringLiteral("EnrollStatus"))) {
        seen << QStringLiteral("%1 %2 %3").arg(s.id).arg(s.code).arg(s.msg);
    }
    EXPECT_EQ(seen,
              (QStringList{QStringLiteral("u1 2 { \"progress\":50}"),
                           QStringLiteral("u1 2 { \"progress\":100}"), QStringLiteral("u1 0 ")}));
    EXPECT_EQ(fileBytes(QStringLiteral("u1")), QByteArray("f1"));

    const QString log = serviceLog();
    const auto touches =
        summaries(log, QStringLiteral("EnrollThread::run()"), QStringLiteral("a touch"));
    ASSERT_FALSE(touches.empty()) << log.toStdString();
    EXPECT_EQ(touches[0].how, QStringLiteral("touch"));
    EXPECT_GE(touches[0].polls, 15);
    const auto lifts =
        summaries(log, QStringLiteral("EnrollThread::run()"), QStringLiteral("the finger to lift"));
    ASSERT_FALSE(lifts.empty()) << log.toStdString();
    EXPECT_EQ(lifts[0].how, QStringLiteral("lift"));
    EXPECT_GE(lifts[0].polls, 15);
}

} // namespace
