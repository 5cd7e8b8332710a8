// Where the log goes: the journal's stream is recognised as libsystemd does
// (JOURNAL_STREAM against descriptor 2), and only there do lines carry their
// priority.

#include "captured_stderr.h"
#include "log_sink.h"
#include "tavik_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace
{

struct StreamCase {
    const char *value;
    uint64_t device;
    uint64_t inode;
    bool names;
};

void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << '"' << c.value << "\" against " << c.device << ":" << c.inode;
}

class JournalStream : public ::testing::TestWithParam<StreamCase>
{
};

TEST_P(JournalStream, NamesStandardErrorOnlyByBothNumbersInDecimal)
{
    const StreamCase &c = GetParam();
    EXPECT_EQ(tavik::namesStream(c.value, c.device, c.inode), c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Values, JournalStream,
    ::testing::Values(StreamCase{"8:12", 8, 12, true},
                      StreamCase{"64768:1048609", 64768, 1048609, true},
                      StreamCase{"18446744073709551615:1", UINT64_MAX, 1, true},
                      StreamCase{"8:13", 8, 12, false},   // another file on the same device
                      StreamCase{"9:12", 8, 12, false},   // the same inode on another device
                      StreamCase{"12:8", 8, 12, false},   // the numbers the other way round
                      StreamCase{"8", 8, 12, false},      // no inode
                      StreamCase{"8:", 8, 12, false},     // an empty inode
                      StreamCase{":12", 8, 12, false},    // an empty device
                      StreamCase{"", 8, 12, false},       // set but empty
                      StreamCase{"8:12:0", 8, 12, false}, // more than two numbers
                      StreamCase{"8:12 ", 8, 12, false},  // trailing text
                      StreamCase{" 8:12", 8, 12, false},  // leading text
                      StreamCase{"-8:12", 8, 12, false},  // a sign
                      StreamCase{"+8:12", 8, 12, false},
                      StreamCase{"0x8:12", 8, 12, false},                    // not decimal
                      StreamCase{"18446744073709551616:12", 0, 12, false})); // beyond 64 bits

enum class Stream { Unset, NamesStderr };

struct SinkCase {
    const char *name;
    Stream stream;
    const char *logAll; // null: unset
    bool toJournal;
    bool leavesOut;
};

void PrintTo(const SinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class SinkChoice : public ::testing::TestWithParam<SinkCase>
{
};

// The same four statements, one per priority, as each sink writes them.
TEST_P(SinkChoice, PrioritiesOnlyUnderTheJournal)
{
    const SinkCase &c = GetParam();
    log_test::CapturedStderr captured;
    captured.choose(c.stream == Stream::NamesStderr, c.logAll);
    EXPECT_EQ(tavik::toJournal(), c.toJournal);
    EXPECT_EQ(tavik::leavesOutRepeats(), c.leavesOut);

    TAVIK_ERR("f() error=%d.\n", -4);
    TAVIK_WRN("f() warning %s.\n", "text");
    TAVIK_INF("f() info.\n");
    TAVIK_DBG("f() detail=0x%x.\n", 0x75u);
    const std::string expected = c.toJournal ? "<3>tavik[] f() error=-4.\n"
                                               "<4>tavik[] f() warning text.\n"
                                               "<6>tavik[] f() info.\n"
                                               "<7>tavik[] f() detail=0x75.\n"
                                             : "tavik[] f() error=-4.\n"
                                               "tavik[] f() warning text.\n"
                                               "tavik[] f() info.\n"
                                               "tavik[] f() detail=0x75.\n";
    EXPECT_EQ(captured.text(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, SinkChoice,
    ::testing::Values(SinkCase{"NoJournalStream", Stream::Unset, nullptr, false, false},
                      SinkCase{"EveryLineAskedWithoutJournal", Stream::Unset, "1", false, false},
                      SinkCase{"Journal", Stream::NamesStderr, nullptr, true, true},
                      SinkCase{"JournalEveryLineAsked", Stream::NamesStderr, "1", true, false},
                      SinkCase{"JournalEveryLineAskedInWords", Stream::NamesStderr, "yes", true,
                               false},
                      SinkCase{"JournalEveryLineTurnedOff", Stream::NamesStderr, "0", true, true},
                      SinkCase{"JournalEveryLineEmpty", Stream::NamesStderr, "", true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The sink is what standard error was when it was chosen: a stream that
// names another file of the same file system is not the journal.
TEST(SinkChoice, AJournalStreamOfAnotherFileIsNotTheJournal)
{
    log_test::CapturedStderr other;
    const std::string otherStream = other.stream();
    log_test::CapturedStderr captured;
    ::setenv("JOURNAL_STREAM", otherStream.c_str(), 1);
    tavik::chooseSink();
    EXPECT_FALSE(tavik::toJournal());
    TAVIK_INF("f() info.\n");
    EXPECT_EQ(captured.text(), "tavik[] f() info.\n");
}

} // namespace
