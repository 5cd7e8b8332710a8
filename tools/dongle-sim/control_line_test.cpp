/*
 * Drives the script line parser against a fresh simulated dongle. Templates added through the
 * --template form and through script lines are listed in order, with a mark line after them.
 * Malformed lines return Invalid and well-formed ones Done, unplug and replug toggle the plugged
 * state, quit returns Quit, and only templates and mark produce output.
 */
#include "control_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{

using dongle_sim_run::LineResult;

TEST(DongleSimRunControl, TemplatesAreAddedAndListed)
{
    sim::SimulatedDongle dongle;
    std::ostringstream out;
    EXPECT_TRUE(dongle_sim_run::addTemplateArg(dongle, "3:alice"));
    EXPECT_EQ(dongle_sim_run::applyControlLine(dongle, "template 5 bob", out), LineResult::Done);
    EXPECT_EQ(dongle_sim_run::applyControlLine(dongle, "  templates ", out), LineResult::Done);
    EXPECT_EQ(dongle_sim_run::applyControlLine(dongle, "mark 17", out), LineResult::Done);
    EXPECT_EQ(out.str(), "template 3 alice\ntemplate 5 bob\nmark 17\n");
    // A non-numeric fid or a missing colon is refused.
    EXPECT_FALSE(dongle_sim_run::addTemplateArg(dongle, "x:carol"));
    EXPECT_FALSE(dongle_sim_run::addTemplateArg(dongle, "carol"));
}

TEST(DongleSimRunControl, LinesAreCheckedBeforeTheyAct)
{
    sim::SimulatedDongle dongle;
    std::ostringstream out;
    for (const char *line :
         {"tap", "tap x", "tap 1 a b", "put a b", "lift 1", "touches", "template 1",
          "fail-matches 1x", "dance", "unplug now", "mark", "mark a b"})
        EXPECT_EQ(dongle_sim_run::applyControlLine(dongle, line, out), LineResult::Invalid) << line;
    for (const char *line :
         {"", "tap 3", "tap -1 alice", "put", "put alice", "lift", "fail-matches 2", "touches 4"})
        EXPECT_EQ(dongle_sim_run::applyControlLine(dongle, line, out), LineResult::Done) << line;
    EXPECT_EQ(dongle_sim_run::applyControlLine(dongle, "unplug", out), LineResult::Done);
    EXPECT_FALSE(dongle.plugged());
    EXPECT_EQ(dongle_sim_run::applyControlLine(dongle, "replug", out), LineResult::Done);
    EXPECT_TRUE(dongle.plugged());
    EXPECT_EQ(dongle_sim_run::applyControlLine(dongle, "quit", out), LineResult::Quit);
    // No line here was templates or mark, so even the Invalid lines wrote nothing.
    EXPECT_TRUE(out.str().empty());
}

} // namespace
