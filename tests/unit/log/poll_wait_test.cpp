// Summing up a wait: under the journal a poll writes only from its first
// line that does not repeat the poll before it, and the wait is summed up;
// anywhere else, or with every line asked for, each poll is written whole.

#include "captured_stderr.h"
#include "poll_wait.h"
#include "tavik_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// One poll of the wait, its three lines carrying the reply's status;
// `meanwhile` runs inside the poll first.
void poll(tavik::PollWait &wait, unsigned status, const std::function<void()> &meanwhile = {})
{
    const tavik::PollWait::Poll scope = wait.poll();
    if (meanwhile) {
        meanwhile();
    }
    TAVIK_DBG("poll start.\n");
    TAVIK_DBG("poll status=0x%x.\n", status);
    TAVIK_DBG("poll end.\n");
}

std::string pollLines(const char *priority, unsigned status, bool start = true)
{
    const std::string p = priority;
    char statusLine[64];
    std::snprintf(statusLine, sizeof statusLine, "%stavik[] poll status=0x%x.\n", p.c_str(),
                  status);
    return (start ? p + "tavik[] poll start.\n" : std::string()) + statusLine + p +
           "tavik[] poll end.\n";
}

class PollWaitTest : public ::testing::Test
{
protected:
    log_test::CapturedStderr captured;
};

struct ModeCase {
    const char *name;
    bool journal;
    const char *logAll;
    bool summed;
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

class PollWaitModes : public PollWaitTest, public ::testing::WithParamInterface<ModeCase>
{
};

// Polls that find what the one before found, then a different reply and a
// return to the first: under the journal only the changes are written.
TEST_P(PollWaitModes, OnlyWhatChangesIsWrittenUnderTheJournal)
{
    const ModeCase &c = GetParam();
    captured.choose(c.journal, c.logAll);
    tavik::PollWait wait("W::run()", "a touch", 1h);
    for (unsigned status : {0x9000u, 0x9000u, 0x9000u, 0x7005u, 0x7005u, 0x9000u}) {
        poll(wait, status);
    }
    wait.end("touch");

    std::string expected;
    if (c.summed) {
        expected = pollLines("<7>", 0x9000) + pollLines("<7>", 0x7005, false) +
                   pollLines("<7>", 0x9000, false) +
                   "<6>tavik[] W::run() wait for a touch ended by touch. polls=6 seconds=0.\n";
    } else {
        const char *priority = c.journal ? "<7>" : "";
        for (unsigned status : {0x9000u, 0x9000u, 0x9000u, 0x7005u, 0x7005u, 0x9000u}) {
            expected += pollLines(priority, status);
        }
    }
    EXPECT_EQ(captured.text(), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, PollWaitModes,
                         ::testing::Values(ModeCase{"StandardErrorElsewhere", false, nullptr,
                                                    false},
                                           ModeCase{"Journal", true, nullptr, true},
                                           ModeCase{"JournalEveryLineAsked", true, "1", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each wait starts whole again; a wait that left nothing out (one poll)
// needs no summary.
TEST_F(PollWaitTest, EachWaitBeginsWithAWholePoll)
{
    captured.choose(true);
    tavik::PollWait wait("W::run()", "the finger to lift", 1h);
    poll(wait, 0x7005);
    poll(wait, 0x7005);
    wait.end("lift");
    poll(wait, 0x7005);
    wait.end("touch");
    EXPECT_EQ(captured.text(),
              pollLines("<7>", 0x7005) +
                  "<6>tavik[] W::run() wait for the finger to lift ended by lift. polls=2 "
                  "seconds=0.\n" +
                  pollLines("<7>", 0x7005));
}

// A line carrying a text or a pointer cannot be compared without
// formatting it: it is always written, and so is the rest of its poll.
TEST_F(PollWaitTest, TextsAndPointersAreNeverLeftOut)
{
    captured.choose(true);
    tavik::PollWait wait("W::run()", "a touch", 1h);
    for (int i = 0; i < 2; ++i) {
        const tavik::PollWait::Poll scope = wait.poll();
        TAVIK_DBG("poll start.\n");
        TAVIK_DBG("poll name=%s.\n", "a1");
        TAVIK_DBG("poll end.\n");
    }
    wait.end("stop");
    const std::string one = "<7>tavik[] poll start.\n"
                            "<7>tavik[] poll name=a1.\n"
                            "<7>tavik[] poll end.\n";
    EXPECT_EQ(captured.text(), one + "<7>tavik[] poll name=a1.\n"
                                     "<7>tavik[] poll end.\n"
                                     "<6>tavik[] W::run() wait for a touch ended by stop. polls=2 "
                                     "seconds=0.\n");
}

// Only detail is ever left out: a warning repeats every time, and does not
// by itself make the rest of its poll differ.
TEST_F(PollWaitTest, OnlyDetailIsLeftOut)
{
    captured.choose(true);
    tavik::PollWait wait("W::run()", "a touch", 1h);
    for (int i = 0; i < 3; ++i) {
        const tavik::PollWait::Poll scope = wait.poll();
        TAVIK_DBG("poll start.\n");
        TAVIK_WRN("poll reply is wrong.\n");
        TAVIK_ERR("poll failed.\n");
        TAVIK_DBG("poll end.\n");
    }
    wait.end("device disconnection");
    EXPECT_EQ(captured.text(), "<7>tavik[] poll start.\n"
                               "<4>tavik[] poll reply is wrong.\n"
                               "<3>tavik[] poll failed.\n"
                               "<7>tavik[] poll end.\n"
                               "<4>tavik[] poll reply is wrong.\n"
                               "<3>tavik[] poll failed.\n"
                               "<4>tavik[] poll reply is wrong.\n"
                               "<3>tavik[] poll failed.\n"
                               "<6>tavik[] W::run() wait for a touch ended by device "
                               "disconnection. polls=3 seconds=0.\n");
}

// A poll that writes more lines than are kept for comparing writes the
// ones beyond every time.
TEST_F(PollWaitTest, LinesBeyondTheKeptOnesAreAlwaysWritten)
{
    captured.choose(true);
    tavik::PollWait wait("W::run()", "a touch", 1h);
    for (int i = 0; i < 2; ++i) {
        const tavik::PollWait::Poll scope = wait.poll();
        for (int line = 0; line < 70; ++line) {
            TAVIK_DBG("poll line=%d.\n", line);
        }
    }
    wait.end("touch");
    const std::string text = captured.text();
    const auto times = [&text](int line) {
        const std::string needle = "<7>tavik[] poll line=" + std::to_string(line) + ".\n";
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(times(0), 1);
    EXPECT_EQ(times(63), 1);
    EXPECT_EQ(times(64), 2);
    EXPECT_EQ(times(69), 2);
}

// Lines of other threads are no part of the poll.
TEST_F(PollWaitTest, OtherThreadsWriteEverything)
{
    captured.choose(true);
    tavik::PollWait wait("W::run()", "a touch", 1h);
    poll(wait, 0x9000);
    poll(wait, 0x9000, [] {
        std::thread other([] {
            TAVIK_DBG("other line.\n");
            TAVIK_DBG("other line.\n");
        });
        other.join();
    });
    wait.end("stop");
    EXPECT_EQ(captured.text(), pollLines("<7>", 0x9000) +
                                   "<7>tavik[] other line.\n"
                                   "<7>tavik[] other line.\n"
                                   "<6>tavik[] W::run() wait for a touch ended by stop. polls=2 "
                                   "seconds=0.\n");
}

// A long wait tells, at its interval, how many polls it has made; nothing is
// told before anything was left out.
TEST_F(PollWaitTest, ALongWaitIsSummedUpAtItsInterval)
{
    captured.choose(true);
    tavik::PollWait wait("W::run()", "a touch", 0s);
    for (int i = 0; i < 3; ++i) {
        poll(wait, 0x9000);
    }
    wait.end("touch");
    EXPECT_EQ(captured.text(),
              pollLines("<7>", 0x9000) +
                  "<7>tavik[] W::run() waiting for a touch. polls=2 seconds=0.\n"
                  "<7>tavik[] W::run() waiting for a touch. polls=3 seconds=0.\n"
                  "<6>tavik[] W::run() wait for a touch ended by touch. polls=3 seconds=0.\n");
}

TEST_F(PollWaitTest, TheIntervalIsWaitedFor)
{
    captured.choose(true);
    tavik::PollWait wait("W::run()", "a touch", 50ms);
    poll(wait, 0x9000);
    poll(wait, 0x9000); // left out, but the interval has not passed
    std::this_thread::sleep_for(60ms);
    poll(wait, 0x9000);
    wait.end("stop");
    const std::string text = captured.text();
    EXPECT_EQ(text.find("waiting for a touch. polls=2"), std::string::npos) << text;
    EXPECT_NE(text.find("<7>tavik[] W::run() waiting for a touch. polls=3 seconds=0.\n"),
              std::string::npos)
        << text;
}

} // namespace
