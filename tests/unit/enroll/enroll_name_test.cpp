#include "enroll_name.h"
#include "sensor_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace
{

// Fills the enrolled-finger table as a 0x74 reply would, ids 0, 1, ...
void setTable(const std::vector<std::string> &names)
{
    std::memset(g_enrolled_finger_ids, 0, sizeof(g_enrolled_finger_ids));
    std::memset(g_enrolled_finger_names, 0, sizeof(g_enrolled_finger_names));
    g_enrolled_cnt = static_cast<int32_t>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        g_enrolled_finger_ids[i] = static_cast<uint8_t>(i);
        std::memcpy(g_enrolled_finger_names[i], names[i].data(),
                    std::min<size_t>(names[i].size(), NAME_FIELD_SIZE));
    }
}

struct NameCase {
    const char *label;
    std::vector<std::string> table;
    QString requested;
    QString chosen;
    QByteArrayList listed = {}; // names the users' files list
};

void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.label;
}

class ChooseEnrollName : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(ChooseEnrollName, PicksTheStoredName)
{
    setTable(GetParam().table);
    EXPECT_EQ(chooseEnrollName(GetParam().requested, GetParam().listed), GetParam().chosen);
}

const std::string k32 = "abcdefghijklmnopqrstuvwxyz012345"; // exactly one name field

INSTANTIATE_TEST_SUITE_P(
    Table, ChooseEnrollName,
    ::testing::Values(
        NameCase{"EmptyTable", {}, "Thumb", "Thumb"},
        NameCase{"Absent", {"Index", "Ring"}, "Thumb", "Thumb"},
        NameCase{"PresentGetsFirstNumber", {"Index", "Thumb"}, "Thumb", "Th1"},
        NameCase{"FirstNumberTaken", {"Thumb", "Th1"}, "Thumb", "Th2"},
        NameCase{"GapIsFilled", {"Th2", "Thumb", "Th1", "Th4"}, "Thumb", "Th3"},
        NameCase{"OneToNineTaken",
                 {"Thumb", "Th1", "Th2", "Th3", "Th4", "Th5", "Th6", "Th7", "Th8", "Th9"},
                 "Thumb",
                 "Th10"},
        // Numbering goes on past ten: no two templates share a name.
        NameCase{"OneToTenTakenGivesEleven",
                 {"Th1", "Th2", "Th3", "Th4", "Th5", "Th6", "Th7", "Th8", "Th9", "Th10"},
                 "Th3",
                 "Th11"},
        // A name another user's file still lists counts as taken, dongle or not.
        NameCase{"ListedOnlyInAFile", {}, "Thumb", "Th1", {"Thumb"}},
        NameCase{"ListedAndOnTheDongle", {"Thumb", "Th2"}, "Thumb", "Th3", {"Th1"}},
        NameCase{"TableAndFilesFillOneToTen",
                 {"Thumb", "Th1", "Th2", "Th3", "Th4", "Th5"},
                 "Thumb",
                 "Th11",
                 {"Th6", "Th7", "Th8", "Th9", "Th10"}},
        NameCase{"OneCharacter", {"A"}, "A", "A1"},
        NameCase{"CaseSensitive", {"thumb", "THUMB"}, "Thumb", "Thumb"},
        NameCase{"PrefixIsNotEqual", {"Thumbs", "Thum"}, "Thumb", "Thumb"},
        NameCase{"TwoCharactersNotBytes", {"Äpfel"}, "Äpfel", "Äp1"},
        NameCase{"FullFieldWithoutZero", {k32}, QString::fromStdString(k32), "ab1"},
        NameCase{"LongerThanField",
                 {k32},
                 QString::fromStdString(k32 + "6"),
                 QString::fromStdString(k32 + "6")}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

// Each comparison with a table entry is logged by its sign alone: the size
// of the value would follow where the bytes lie in memory, and the log of one
// request must read the same from every build.
TEST(ChooseEnrollNameLog, ComparisonsAreLoggedByTheirSign)
{
    setTable({"z", "a"});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(chooseEnrollName(QStringLiteral("a"), {}), QStringLiteral("a1"));
    const std::string log = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> logged;
    const std::regex comparison("nCmp=(-?[0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), comparison);
         it != std::sregex_iterator(); ++it) {
        logged.push_back((*it)[1]);
    }
    // "a" against "z" and "a", then "a1" against both.
    EXPECT_EQ(logged, (std::vector<std::string>{"1", "0", "1", "-1"})) << log;
}

} // namespace
