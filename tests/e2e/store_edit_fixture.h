#pragma once

// Helpers for the tests of deleting and renaming fingers: what the user's
// file and the dongle hold, and a worker run that a request interrupts.

#include "instructions.h"
#include "service_fixture.h"

#include <QDBusMessage>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace storeedit
{

using Held = std::vector<std::pair<int, std::string>>; // fid, name in dongle order
using FileState = std::optional<std::string>;          // nullopt: no file
using Instructions = std::vector<uint8_t>;

using namespace sim::ins;

constexpr char kNoFileWarning[] = "tavik Delete Finger Error: finger file does not exists!";

enum class Worker { Enrollment, Verification };

inline const char *workerName(Worker w)
{
    switch (w) {
    case Worker::Enrollment:
        return "Enrollment";
    case Worker::Verification:
        return "Verification";
    }
    return "";
}

inline void PrintTo(Worker w, std::ostream *os)
{
    *os << workerName(w);
}

class StoreEditTest : public e2e::ServiceFixture
{
protected:
    void hold(const Held &templates)
    {
        for (const auto &t : templates)
            dongle().addTemplate(t.first, t.second);
    }

    Held held()
    {
        Held out;
        for (const auto &t : dongle().templates())
            out.emplace_back(t.fid, t.name);
        return out;
    }

    void plant(const QString &id, const FileState &content)
    {
        if (content)
            plantFile(id, QByteArray::fromStdString(*content));
    }

    FileState file(const QString &id)
    {
        if (!fileExists(id))
            return std::nullopt;
        return fileBytes(id).toStdString();
    }

    void callOk(const QString &method, const QList<QVariant> &args)
    {
        const QDBusMessage reply = call(method, args);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << method.toStdString() << ": " << reply.errorMessage().toStdString();
    }

    // Starts a worker and returns once it drives the dongle: the verification
    // polls for a touch; the enrollment has taken the first of three touches.
    void startWorker(Worker w)
    {
        switch (w) {
        case Worker::Enrollment:
            dongle().setTouchesPerEnroll(3);
            dongle().tap(1);
            callOk("Enroll", {QString("u"), QString("new")});
            ASSERT_TRUE(waitForSignals(1));
            ASSERT_EQ(busSignals().front().member, "EnrollStatus");
            ASSERT_EQ(busSignals().front().code, 2);
            break;
        case Worker::Verification:
            callOk("Verify", {QString("")});
            ASSERT_TRUE(dongle().waitFor(
                [](const std::vector<sim::Frame> &frames) {
                    return !frames.empty() && frames.back().ins() == kTouchPoll;
                },
                timeouts::kSignal));
            break;
        }
        clearSignals();
    }

    // The stopped worker's last command precedes the request's commands,
    // which form the tail, and nothing follows them: no interleaving.
    void expectRequestAfterWorker(Worker w, const Instructions &request)
    {
        const uint8_t workerLast = w == Worker::Enrollment ? kCancelEnroll : kTouchPoll;
        const Instructions seen = dongle().instructions();
        ASSERT_GT(seen.size(), request.size());
        EXPECT_EQ(Instructions(seen.end() - request.size(), seen.end()), request);
        EXPECT_EQ(seen[seen.size() - request.size() - 1], workerLast);
        EXPECT_TRUE(settle().empty()) << "the stopped run reports nothing";
        EXPECT_EQ(dongle().instructions().size(), seen.size()) << "the worker has ended";
    }

    // The service still serves: a verification of an enrolled finger passes
    // (for no user in particular: an enrollment left its id as the current one).
    void expectVerificationPasses(const std::string &finger)
    {
        callOk("Claim", {QString(""), true});
        clearSignals();
        dongle().tap(1, finger);
        callOk("Verify", {QString("")});
        ASSERT_TRUE(waitForSignals(1));
        const e2e::BusSignal s = busSignals().front();
        EXPECT_EQ(s.member, "VerifyStatus");
        EXPECT_EQ(s.code, 0);
    }
};

} // namespace storeedit
