// Every flow that talks to the dongle, with the dongle pulled after each
// command in turn and, for a sample of commands, with a reply that never
// comes: each case ends as the flow prescribes, the service keeps answering,
// and the next operation after a replug works.

#include "reliability_support.h"

#include <QDBusMessage>
#include <QDeadlineTimer>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using namespace rel;

const QString kOpenFailed = QStringLiteral("{\"subcode\":3}");
const QString kDeviceLost = QStringLiteral("{ \"subcode\":3}");

enum class Flow { Enroll, Verify, Delete, Rename };
enum class Fault { Unplug, NoReply };

// What a client sees of one run of a flow, and what is left behind.
struct Outcome {
    int progress = 0;   // code 2 reports
    int finalCode = -1; // -1: no status at all
    QString finalBody;
    bool operator==(const Outcome &o) const
    {
        return progress == o.progress && finalCode == o.finalCode && finalBody == o.finalBody;
    }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    return os << "{progress=" << o.progress << " final=" << o.finalCode << " body='"
              << o.finalBody.toStdString() << "'}";
}

// The commands of one undisturbed run, from the request to its last command.
// Enrollment: two touches per enrollment.
const std::vector<uint8_t> kEnrollRun = {
    kReset,     kSensorInfo, kTableRead, kReset,     kSensorInfo, kTableRead, kCancelEnroll,
    kTouchPoll, kEnrollStep, kTouchPoll, kTouchPoll, kEnrollStep, kTouchPoll, kTableRead};
const std::vector<uint8_t> kVerifyRun = {kReset, kSensorInfo, kTableRead, kTouchPoll, kMatch};
const std::vector<uint8_t> kDeleteRun = {kReset, kSensorInfo, kTableRead, kDelete, kTableRead};
const std::vector<uint8_t> kRenameRun = {kReset,     kTableRead,  kReset,    kSensorInfo,
                                         kTableRead, kEnrollStep, kTableRead};

const std::vector<uint8_t> &runOf(Flow flow)
{
    switch (flow) {
    case Flow::Enroll:
        return kEnrollRun;
    case Flow::Verify:
        return kVerifyRun;
    case Flow::Delete:
        return kDeleteRun;
    case Flow::Rename:
        return kRenameRun;
    }
    return kEnrollRun;
}

// Commands 0 to 2 of an enrollment are the request's own preparation; the
// worker's run starts with the reset at 3.
constexpr int kWorkerStart = 3;
constexpr int kFirstPoll = 7;

int stepsBefore(int index)
{
    return static_cast<int>(
        std::count(kEnrollRun.begin(), kEnrollRun.begin() + index, kEnrollStep));
}

// A reply that never comes is not a failure of the exchange: the handler
// decodes a zeroed frame, so the command "succeeds" with zero values (status
// 0, no touch, an empty finger table). The worker's preparation takes a
// missing sensor information or table reply as a failure.
constexpr int kWorkerSensorInfo = kWorkerStart + 1;
constexpr int kWorkerTableRead = kWorkerStart + 2;

Outcome expectedEnroll(Fault fault, int index)
{
    const int last = static_cast<int>(kEnrollRun.size()) - 1;
    if (fault == Fault::NoReply) {
        if (index == kWorkerSensorInfo || index == kWorkerTableRead) {
            return {0, 1, kOpenFailed};
        }
        return {2, 0, QString()};
    }
    if (index < kWorkerStart + 3) {
        return {0, 1, kOpenFailed}; // the request's or the worker's preparation failed
    }
    if (index == last) {
        return {2, 0, QString()}; // the table refresh after completion is not looked at
    }
    // A cancel that failed is not looked at; the next poll finds the dongle gone.
    return {stepsBefore(std::max(index, kFirstPoll)), 1, kDeviceLost};
}

Outcome expectedVerify(Fault fault, int index)
{
    if (fault == Fault::Unplug) {
        // The table of the earlier run stands, so the touch poll finds the
        // dongle gone.
        return {0, 4, QString()};
    }
    // An empty table ends the run without a report; a missing poll or match
    // reply only costs a poll or an attempt.
    return index == 2 ? Outcome{} : Outcome{0, 0, QString()};
}

struct FaultCase {
    Flow flow;
    Fault fault;
    int index;
};

std::string flowName(Flow flow, int index)
{
    switch (flow) {
    case Flow::Enroll:
        return index < kWorkerStart ? "EnrollPreparation" : "EnrollWorker";
    case Flow::Verify:
        return "VerifyWorker";
    case Flow::Delete:
        return "DeleteFinger";
    case Flow::Rename:
        return "RenameFinger";
    }
    return "";
}

std::string caseName(const FaultCase &c)
{
    return flowName(c.flow, c.index) + (c.fault == Fault::Unplug ? "_UnplugAt" : "_NoReplyAt") +
           std::to_string(c.index);
}

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << caseName(c);
}

std::vector<FaultCase> allCases()
{
    std::vector<FaultCase> cases;
    for (Flow flow : {Flow::Enroll, Flow::Verify, Flow::Delete, Flow::Rename}) {
        for (int i = 0; i < static_cast<int>(runOf(flow).size()); ++i) {
            cases.push_back({flow, Fault::Unplug, i});
        }
    }
    // Each missing reply costs a transfer timeout: one per kind of command and
    // place in the flow.
    for (int i : {1, 2, 4, 5, 6, 8, 9, 13}) {
        cases.push_back({Flow::Enroll, Fault::NoReply, i});
    }
    for (int i : {0, 2, 3, 4}) {
        cases.push_back({Flow::Verify, Fault::NoReply, i});
    }
    for (int i : {2, 3}) {
        cases.push_back({Flow::Delete, Fault::NoReply, i});
    }
    for (int i : {1, 4}) {
        cases.push_back({Flow::Rename, Fault::NoReply, i});
    }
    return cases;
}

class FaultMatrix : public e2e::ServiceFixture
{
protected:
    // Statuses after the call, up to and including the first final one.
    Outcome outcomeOf(const std::vector<e2e::BusSignal> &seen, const char *member)
    {
        Outcome o;
        for (const e2e::BusSignal &s : only(seen, member)) {
            if (s.code == 2) {
                ++o.progress;
                continue;
            }
            EXPECT_EQ(o.finalCode, -1) << "a second final status: " << s.code;
            o.finalCode = s.code;
            o.finalBody = s.msg;
        }
        return o;
    }

    // Waits for a final status of `member` and then lets late signals arrive.
    std::vector<e2e::BusSignal> untilFinal(const char *member)
    {
        const auto timeout = timeouts::kSignal + timeouts::scaled(6000);
        QDeadlineTimer deadline(timeout.count());
        const auto hasFinal = [this, member] {
            const auto all = only(busSignals(), member);
            return std::any_of(all.begin(), all.end(),
                               [](const e2e::BusSignal &s) { return isFinalEnrollCode(s.code); });
        };
        while (!deadline.hasExpired() && !hasFinal()) {
            waitForSignals(busSignals().size() + 1, std::chrono::milliseconds(200));
        }
        return settle();
    }

    void callOk(const QString &method, const QList<QVariant> &args)
    {
        const QDBusMessage reply = call(method, args);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << method.toStdString() << ": " << reply.errorMessage().toStdString();
    }

    void expectServing()
    {
        EXPECT_EQ(property(QStringLiteral("Name")).userType(), QMetaType::QString)
            << "no property read answered";
        EXPECT_TRUE(serviceRunning());
    }

    void arm(const FaultCase &c)
    {
        clearSignals();
        dongle().clearCommands();
        if (c.fault == Fault::Unplug) {
            dongle().unplugAfterCommands(c.index);
        } else {
            dongle().dropReplyAt(c.index);
        }
    }

    void replugIfNeeded()
    {
        if (!dongle().plugged()) {
            dongle().replug();
        }
        dongle().clearCommands();
        clearSignals();
    }

    std::vector<std::string> templateNames()
    {
        std::vector<std::string> names;
        for (const sim::Template &t : dongle().templates()) {
            names.push_back(t.name);
        }
        return names;
    }

    bool onDongle(const std::string &name)
    {
        const auto names = templateNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

class FaultCaseTest : public FaultMatrix, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(FaultCaseTest, EndsAsPrescribedAndTheNextOperationWorks)
{
    const FaultCase &c = GetParam();
    switch (c.flow) {
    case Flow::Enroll: {
        dongle().addTemplate(0, "Index");
        dongle().setTouchesPerEnroll(2);
        dongle().tap(-1);
        arm(c);
        callOk(QStringLiteral("Enroll"), {QStringLiteral("alice"), QStringLiteral("Ring")});
        const Outcome got = outcomeOf(untilFinal("EnrollStatus"), "EnrollStatus");
        const Outcome want = expectedEnroll(c.fault, c.index);
        EXPECT_EQ(got, want);
        // Whatever failed, another user's template is never taken over.
        EXPECT_TRUE(onDongle("Index")) << "another user's template was overwritten";
        EXPECT_EQ(fileBytes(QStringLiteral("alice")),
                  want.finalCode == 0 ? QByteArray("Ring") : QByteArray());
        // The template is complete on the dongle once both steps were carried
        // out, even when the run then lost the dongle and reported a failure.
        const bool stepsDone =
            c.fault == Fault::NoReply ? want.finalCode == 0 : stepsBefore(c.index) == 2;
        EXPECT_EQ(onDongle("Ring"), stepsDone);
        expectServing();

        replugIfNeeded();
        callOk(QStringLiteral("Enroll"), {QStringLiteral("alice"), QStringLiteral("Little")});
        EXPECT_EQ(outcomeOf(untilFinal("EnrollStatus"), "EnrollStatus"), (Outcome{2, 0, {}}));
        EXPECT_TRUE(fileBytes(QStringLiteral("alice")).endsWith("Little"));
        EXPECT_TRUE(onDongle("Little"));
        break;
    }
    case Flow::Verify: {
        dongle().addTemplate(0, "a1");
        dongle().putFinger("a1");
        callOk(QStringLiteral("Verify"), {QString()});
        ASSERT_EQ(outcomeOf(untilFinal("VerifyStatus"), "VerifyStatus"), (Outcome{0, 0, {}}));
        arm(c);
        callOk(QStringLiteral("Verify"), {QString()});
        EXPECT_EQ(outcomeOf(untilFinal("VerifyStatus"), "VerifyStatus"),
                  expectedVerify(c.fault, c.index));
        expectServing();

        replugIfNeeded();
        callOk(QStringLiteral("Verify"), {QString()});
        EXPECT_EQ(outcomeOf(untilFinal("VerifyStatus"), "VerifyStatus"), (Outcome{0, 0, {}}));
        break;
    }
    case Flow::Delete: {
        dongle().addTemplate(0, "a");
        dongle().addTemplate(1, "b");
        plantFile(QStringLiteral("u"), "a b");
        arm(c);
        callOk(QStringLiteral("DeleteFinger"), {QStringLiteral("u"), QStringLiteral("a")});
        EXPECT_TRUE(settle().empty()) << "DeleteFinger reports nothing";
        // The file goes first; the dongle loses the template once its delete
        // command was carried out (a missing reply does not undo it).
        EXPECT_EQ(fileBytes(QStringLiteral("u")), QByteArray("b"));
        // Without a reply to the table read the table is empty and nothing is
        // deleted on the dongle.
        const int deleteAt = 3;
        const bool deleted = c.fault == Fault::Unplug ? c.index > deleteAt : c.index != 2;
        EXPECT_EQ(onDongle("a"), !deleted);
        EXPECT_TRUE(onDongle("b"));
        expectServing();

        replugIfNeeded();
        callOk(QStringLiteral("DeleteFinger"), {QStringLiteral("u"), QStringLiteral("b")});
        EXPECT_FALSE(fileExists(QStringLiteral("u")));
        EXPECT_FALSE(onDongle("b"));
        EXPECT_TRUE(settle().empty());
        break;
    }
    case Flow::Rename: {
        dongle().addTemplate(0, "a");
        dongle().addTemplate(1, "b");
        plantFile(QStringLiteral("u"), "a b");
        arm(c);
        callOk(QStringLiteral("RenameFinger"),
               {QStringLiteral("u"), QStringLiteral("a"), QStringLiteral("z")});
        EXPECT_TRUE(settle().empty()) << "RenameFinger reports nothing";
        // Commands 0 and 1 are the check before anything changes; the file
        // changes next, and the dongle with the rename command at 5. A check
        // without reply reads an empty table and lets the rename through; a
        // second table read without reply leaves the old name on the dongle.
        const bool unplug = c.fault == Fault::Unplug;
        const bool checked = unplug ? c.index > 1 : true;
        const bool renamed = unplug ? c.index > 5 : c.index != 4;
        EXPECT_EQ(fileBytes(QStringLiteral("u")), checked ? QByteArray("z b") : QByteArray("a b"));
        EXPECT_EQ(onDongle("z"), renamed);
        EXPECT_EQ(onDongle("a"), !renamed);
        expectServing();

        replugIfNeeded();
        callOk(QStringLiteral("RenameFinger"),
               {QStringLiteral("u"), QStringLiteral("b"), QStringLiteral("y")});
        EXPECT_TRUE(fileBytes(QStringLiteral("u")).endsWith(" y"));
        EXPECT_TRUE(onDongle("y"));
        EXPECT_FALSE(onDongle("b"));
        EXPECT_TRUE(settle().empty());
        break;
    }
    }
    EXPECT_TRUE(serviceRunning());
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultCaseTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             return caseName(info.param);
                         });

// The indices above are those of an undisturbed run; this pins them.
class BaselineTest : public FaultMatrix, public ::testing::WithParamInterface<Flow>
{
};

TEST_P(BaselineTest, UndisturbedRunSendsTheCommandsTheMatrixCounts)
{
    const Flow flow = GetParam();
    dongle().addTemplate(0, flow == Flow::Verify ? "a1" : "a");
    dongle().addTemplate(1, "b");
    dongle().setTouchesPerEnroll(2);
    plantFile(QStringLiteral("u"), "a b");
    switch (flow) {
    case Flow::Enroll:
        dongle().tap(-1);
        dongle().clearCommands();
        callOk(QStringLiteral("Enroll"), {QStringLiteral("alice"), QStringLiteral("Ring")});
        EXPECT_EQ(outcomeOf(untilFinal("EnrollStatus"), "EnrollStatus"), (Outcome{2, 0, {}}));
        break;
    case Flow::Verify:
        dongle().putFinger("a1");
        dongle().clearCommands();
        callOk(QStringLiteral("Verify"), {QString()});
        EXPECT_EQ(outcomeOf(untilFinal("VerifyStatus"), "VerifyStatus"), (Outcome{0, 0, {}}));
        break;
    case Flow::Delete:
        dongle().clearCommands();
        callOk(QStringLiteral("DeleteFinger"), {QStringLiteral("u"), QStringLiteral("a")});
        break;
    case Flow::Rename:
        dongle().clearCommands();
        callOk(QStringLiteral("RenameFinger"),
               {QStringLiteral("u"), QStringLiteral("a"), QStringLiteral("z")});
        break;
    }
    settle();
    EXPECT_EQ(dongle().instructions(), runOf(flow));
}

INSTANTIATE_TEST_SUITE_P(Flows, BaselineTest,
                         ::testing::Values(Flow::Enroll, Flow::Verify, Flow::Delete, Flow::Rename),
                         [](const ::testing::TestParamInfo<Flow> &info) {
                             return flowName(info.param, kWorkerStart);
                         });

} // namespace
