// The service's statuses read as the field's: results, enrollment events,
// progress bodies, and the number of stages an enrollment takes.

#include "dongle_presence.h"
#include "status_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace bridge
{
namespace
{

// Every status the bridge can send is one Debian 12's pam_fprintd and the
// desktops know.
TEST(StatusMapping, VerificationResultsAreFinalAndKnownToTheField)
{
    const struct {
        int code;
        const char *result;
    } cases[] = {
        {0, "verify-match"},         {1, "verify-no-match"},      {4, "verify-disconnected"},
        {2, "verify-unknown-error"}, {7, "verify-unknown-error"}, {-1, "verify-unknown-error"},
    };
    for (const auto &c : cases) {
        const FieldStatus status = verifyStatusFor(c.code);
        EXPECT_STREQ(status.result, c.result) << "code " << c.code;
        EXPECT_TRUE(status.done) << "code " << c.code;
    }
}

TEST(StatusMapping, EnrollmentEventsFollowCodeAndBodyByteForByte)
{
    const struct {
        int code;
        const char *body;
        EnrollEvent event;
    } cases[] = {
        {2, "{ \"progress\":12}", EnrollEvent::Progress},
        {0, "", EnrollEvent::Completed},
        {1, "{\"subcode\":4}", EnrollEvent::DataFull},
        {1, "{ \"subcode\":3}", EnrollEvent::Disconnected},
        {1, "{\"subcode\":3}", EnrollEvent::Failed},
        {1, "{ \"subcode\":4}", EnrollEvent::Failed},
        {1, "", EnrollEvent::Failed},
        {4, "", EnrollEvent::Disconnected},
        {5, "", EnrollEvent::Unknown},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(enrollEventFor(c.code, c.body), c.event) << c.code << " " << c.body;
    }
}

TEST(StatusMapping, ProgressBodiesGiveTheirPercentage)
{
    EXPECT_EQ(progressPercent("{ \"progress\":12}"), 12);
    EXPECT_EQ(progressPercent("{ \"progress\":100}"), 100);
    EXPECT_EQ(progressPercent("{ \"progress\":0}"), 0);
    for (const char *body :
         {"", "{", "{ \"progress\":}", "{\"progress\":12}", "{ \"progress\":12",
          "{ \"progress\":-3}", "{ \"progress\":1x}", "{ \"progress\":12345678901}"}) {
        EXPECT_FALSE(progressPercent(body)) << body;
    }
}

// The stage-passed statuses plus the completion must add up to the count the
// bridge announces before the first of them. For every count the first
// percentage allows, the announced count is one a run of that many touches
// can fill.
TEST(StatusMapping, TouchCountComesFromTheFirstPercentage)
{
    for (int touches = 1; touches <= 12; ++touches) {
        EXPECT_EQ(touchCountFor(100 / touches, 0), touches) << touches << " touches";
    }
    // Above 12 the percentage allows several counts: an earlier enrollment's
    // count wins when it fits, else the smallest that does.
    EXPECT_EQ(touchCountFor(7, 14), 14);
    EXPECT_EQ(touchCountFor(7, 13), 13);
    EXPECT_EQ(touchCountFor(7, 0), 13);
    EXPECT_EQ(touchCountFor(7, 8), 13);
    EXPECT_EQ(touchCountFor(0, 0), 101);
    for (int touches = 1; touches <= 200; ++touches) {
        const int announced = touchCountFor(100 / touches, 0);
        EXPECT_LE(announced, touches) << touches << " touches";
        EXPECT_EQ(100 / announced, 100 / touches) << touches << " touches";
    }
}

TEST(DongleProduct, OnlyTheDonglesIdsCount)
{
    for (const char *product : {"2fd0/3003/100", "2FD0/3003/0", "2fd0/3003/ffff"}) {
        EXPECT_TRUE(isDongleProduct(product)) << product;
    }
    for (const char *product : {"2fd0/3004/100", "2fd1/3003/100", "2fd0/3003", "2fd0", "",
                                "/3003/100", "12fd0/3003/100", "2fd0/13003/100"}) {
        EXPECT_FALSE(isDongleProduct(product)) << product;
    }
}

} // namespace
} // namespace bridge
