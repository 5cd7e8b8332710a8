// Lookups in the enrolled-finger table, and the commands that refuse before
// sending anything.
#include "sensor_test_support.h"

#include <gtest/gtest.h>

using namespace sensor_test;

namespace
{

TEST(FreeFid, LowestIdNotInTheTable)
{
    const struct {
        std::vector<int> ids;
        int free;
    } cases[] = {
        {{0, 1, 2}, 3},
        {{1, 2}, 0},
        {{0, 2}, 1},
        {{}, 0},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, -1},
        {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, -1},
        {{10, 11}, 0},
        {{2, 0, 1, 0}, 3},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 200}, 9},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<int, std::string>> table;
        for (int id : c.ids) {
            table.emplace_back(id, "f");
        }
        setTable(table);
        EXPECT_EQ(c.free, get_free_fid()) << testing::PrintToString(c.ids);
    }
}

TEST(FreeFid, OnlyValidEntriesCount)
{
    setTable({{0, "a"}, {1, "b"}});
    g_enrolled_cnt = 1; // entry 1 is stale
    EXPECT_EQ(1, get_free_fid());
}

TEST(FindFid, NameLookup)
{
    const std::string full(32, 'L');
    setTable({{4, "Thumb"}, {7, "thumb"}, {2, "thumb"}, {200, full}, {3, "a b"}});
    const struct {
        std::string name;
        int fid;
    } cases[] = {
        {"thumb", 7},     // the earlier of two equal names
        {"Thumb", 4},     // letter case matters
        {"THUMB", -1},    //
        {"thum", -1},     // no prefix matches
        {"thumbs", -1},   //
        {full, 200},      // a 32-byte name without terminator; ids up to 255
        {full + "L", -1}, // 33 bytes never match
        {"a b", 3},       //
        {"", -1},         //
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.fid, find_fid_by_name(c.name.c_str())) << c.name;
    }
}

TEST(FindFid, EntriesBeyondTheCountAreIgnored)
{
    setTable({{1, "one"}, {2, "two"}});
    g_enrolled_cnt = 1;
    EXPECT_EQ(-1, find_fid_by_name("two"));
    testing::internal::CaptureStderr();
    find_fid_by_name("none");
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("find_fid_by_name not find fid.\n"));
}

// The one search every caller shares: each entry compared is seen once, in
// table order, up to the first equal one; a count beyond the table's ten
// slots never takes the search past them.
TEST(TableIndex, VisitsEntriesInOrderUpToTheMatch)
{
    struct Seen {
        int index;
        std::string entry;
        int sign;
        bool operator==(const Seen &o) const
        {
            return index == o.index && entry == o.entry && sign == o.sign;
        }
    };
    const auto sign = [](int cmp) { return cmp < 0 ? -1 : cmp > 0 ? 1 : 0; };
    const struct {
        std::vector<std::pair<int, std::string>> table;
        int count; // g_enrolled_cnt; -1: the table's size
        std::string name;
        int index;
        std::vector<Seen> seen;
    } cases[] = {
        {{{0, "b"}, {1, "a"}, {2, "a"}}, -1, "a", 1, {{0, "b", 1}, {1, "a", 0}}},
        {{{0, "b"}, {1, "c"}}, -1, "x", -1, {{0, "b", -1}, {1, "c", -1}}},
        // Bytes compare as unsigned: a non-ASCII name sorts after ASCII.
        {{{0, "\xC3\xA4"}}, -1, "z", -1, {{0, "\xC3\xA4", 1}}},
        {{{0, ""}, {1, "a"}}, -1, "", 0, {{0, "", 0}}},
        {{{0, "a"}, {1, "b"}}, 200, "zz", -1, {}},
        {{}, -3, "a", -1, {}},
    };
    for (const auto &c : cases) {
        setTable(c.table);
        if (c.count != -1) {
            g_enrolled_cnt = c.count;
        }
        std::vector<Seen> seen;
        const int index = find_table_index(c.name, [&](int i, const std::string &entry, int cmp) {
            seen.push_back({i, entry, sign(cmp)});
        });
        EXPECT_EQ(c.index, index) << c.name;
        if (c.count > MAX_ENROLLED) {
            // Every slot, and no more, was compared.
            ASSERT_EQ(static_cast<size_t>(MAX_ENROLLED), seen.size());
            EXPECT_EQ(MAX_ENROLLED - 1, seen.back().index);
        } else {
            EXPECT_EQ(c.seen, seen) << c.name;
        }
    }
}

TEST(NameField, TextEndsAtZeroOrAfter32Bytes)
{
    char field[NAME_FIELD_SIZE + 8];
    std::memset(field, 'k', sizeof(field));
    EXPECT_EQ(std::string(32, 'k'), name_field_text(field));
    field[5] = '\0';
    EXPECT_EQ("kkkkk", name_field_text(field));
    field[0] = '\0';
    EXPECT_EQ("", name_field_text(field));
}

TEST(Refusals, UnknownNameChangesNothing)
{
    setTable({{1, "one"}});
    g_nSelFid = 5;
    std::memset(g_szRenameBuffer, 'r', sizeof(g_szRenameBuffer));
    EXPECT_EQ(-1, tvfp_rename("two", "new"));
    EXPECT_EQ(-1, tvfp_del_finger("two"));
    EXPECT_EQ(5, g_nSelFid);
    EXPECT_TRUE(std::all_of(g_szRenameBuffer, g_szRenameBuffer + sizeof(g_szRenameBuffer),
                            [](char c) { return c == 'r'; }));
}

TEST(Refusals, RenameToALongNameSelectsTheFingerButSendsNothing)
{
    setTable({{1, "one"}, {6, "six"}});
    std::memset(g_szRenameBuffer, 'r', sizeof(g_szRenameBuffer));
    g_llStatus = 0x1234;
    EXPECT_EQ(-1, tvfp_rename("six", std::string(33, 'n').c_str()));
    EXPECT_EQ(6, g_nSelFid);
    EXPECT_TRUE(allZero(g_szRenameBuffer, sizeof(g_szRenameBuffer)));
    EXPECT_EQ(0x1234, g_llStatus);
}

} // namespace
