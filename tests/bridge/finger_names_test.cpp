// How a user's finger name file reads as the ten fingers of the field's API,
// and the names the bridge stores fingers under.

#include "finger_names.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace bridge
{
namespace
{

// The uid of the file's owner in most cases; names ending ".1000" are this user's stored names.
constexpr uint32_t kUid = 1000;

TEST(FingerNames, EveryFingerNameReadsBackAndNothingElseIsAFinger)
{
    // Round-trips every value from 0 to kFingerCount - 1.
    for (int i = 0; i < kFingerCount; ++i) {
        const auto finger = static_cast<Finger>(i);
        EXPECT_EQ(fingerFromName(fingerName(finger)), finger) << fingerName(finger);
    }
    // Case, a trailing blank, a partial name and "any" are all rejected, and so is an empty
    // string.
    for (const char *name : {"any", "", "Right-Thumb", "right-thumb ", "thumb", "right-index"}) {
        EXPECT_FALSE(fingerFromName(name)) << "'" << name << "'";
    }
}

TEST(FingerNames, StoredNamesFitTheDongleAndDifferBetweenUsers)
{
    // The longest finger name with the largest uid, pending: within the
    // dongle's 32 bytes, without a blank (the file's separator).
    const std::string longest = pendingName(Finger::RightLittle, 4294967295u);
    // 4294967295 is the largest 32-bit uid and gives the longest suffix; the pending "~" adds one
    // more byte.
    EXPECT_LE(longest.size(), 32u) << longest;
    EXPECT_EQ(longest.find(' '), std::string::npos);
    // The finger name, a dot, then the uid in decimal; the pending form adds "~".
    EXPECT_EQ(storedName(Finger::RightIndex, kUid), "right-index-finger.1000");
    EXPECT_EQ(pendingName(Finger::RightIndex, kUid), "right-index-finger.1000~");
    EXPECT_NE(storedName(Finger::LeftThumb, 1000), storedName(Finger::LeftThumb, 1001));
    // Distinct even when one uid's digits begin the other's.
    EXPECT_NE(storedName(Finger::LeftThumb, 1), storedName(Finger::LeftThumb, 11));
}

// One file's entries, its owner's uid (or none), and the names each finger should get.
struct MappingCase {
    const char *name;
    std::vector<std::string> entries;
    std::optional<uint32_t> uid;
    std::map<Finger, std::vector<std::string>> expected; // fingers without names left out
};

// gtest prints the case name in failures instead of the struct's bytes.
void PrintTo(const MappingCase &c, std::ostream *os)
{
    *os << c.name;
}

class FingerMapping : public ::testing::TestWithParam<MappingCase>
{
};

TEST_P(FingerMapping, EveryNameTakesOneFinger)
{
    const MappingCase &c = GetParam();
    const UserFingers fingers(c.entries, c.uid);
    std::vector<Finger> expectedFingers;
    // Every finger is checked, so a finger missing from `expected` must have no names.
    for (int i = 0; i < kFingerCount; ++i) {
        const auto finger = static_cast<Finger>(i);
        const auto it = c.expected.find(finger);
        const std::vector<std::string> want =
            it == c.expected.end() ? std::vector<std::string>() : it->second;
        EXPECT_EQ(fingers.names(finger), want) << fingerName(finger);
        if (!want.empty()) {
            expectedFingers.push_back(finger);
        }
    }
    // expectedFingers is built in enum order, so enrolled() must list the named fingers in that
    // order.
    EXPECT_EQ(fingers.enrolled(), expectedFingers);
}

// The cases show the order free text fills fingers in: right index, left index, right thumb, right
// middle, right ring, right little, left thumb, left middle, left ring, left little.
const MappingCase kMappings[] = {
    {"nothing_listed", {}, kUid, {}},
    {"an_empty_file_lists_no_finger", {""}, kUid, {}},
    {"stored_names_are_their_own_finger",
     {"left-thumb.1000", "right-ring-finger.1000"},
     kUid,
     {{Finger::LeftThumb, {"left-thumb.1000"}}, {Finger::RightRing, {"right-ring-finger.1000"}}}},
    {"a_pending_name_is_its_finger_beside_the_stored_one",
     {"left-thumb.1000", "left-thumb.1000~"},
     kUid,
     {{Finger::LeftThumb, {"left-thumb.1000", "left-thumb.1000~"}}}},
    {"another_users_stored_name_is_free_text",
     {"left-thumb.1001"},
     kUid,
     {{Finger::RightIndex, {"left-thumb.1001"}}}},
    {"without_a_uid_no_name_is_the_bridges",
     {"left-thumb.1000"},
     std::nullopt,
     {{Finger::RightIndex, {"left-thumb.1000"}}}},
    {"a_finger_name_enrolled_by_hand_is_that_finger",
     {"right-thumb"},
     kUid,
     {{Finger::RightThumb, {"right-thumb"}}}},
    {"a_finger_name_whose_finger_is_taken_is_free_text",
     {"right-thumb", "right-thumb.1000"},
     kUid,
     {{Finger::RightThumb, {"right-thumb.1000"}}, {Finger::RightIndex, {"right-thumb"}}}},
    {"free_text_takes_free_fingers_in_the_desktops_order",
     {"Thumb", "Th1", "index", "x"},
     kUid,
     {{Finger::RightIndex, {"Thumb"}},
      {Finger::LeftIndex, {"Th1"}},
      {Finger::RightThumb, {"index"}},
      {Finger::RightMiddle, {"x"}}}},
    {"free_text_skips_fingers_taken_by_name",
     {"Thumb", "right-index-finger.1000", "left-index-finger"},
     kUid,
     {{Finger::RightIndex, {"right-index-finger.1000"}},
      {Finger::LeftIndex, {"left-index-finger"}},
      {Finger::RightThumb, {"Thumb"}}}},
    {"a_name_listed_twice_takes_one_finger",
     {"Thumb", "Thumb", "", "x"},
     kUid,
     {{Finger::RightIndex, {"Thumb"}}, {Finger::LeftIndex, {"x"}}}},
    {"the_eleventh_name_finds_no_finger",
     {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
     kUid,
     {{Finger::RightIndex, {"a"}},
      {Finger::LeftIndex, {"b"}},
      {Finger::RightThumb, {"c"}},
      {Finger::RightMiddle, {"d"}},
      {Finger::RightRing, {"e"}},
      {Finger::RightLittle, {"f"}},
      {Finger::LeftThumb, {"g"}},
      {Finger::LeftMiddle, {"h"}},
      {Finger::LeftRing, {"i"}},
      {Finger::LeftLittle, {"j"}}}},
};

// The case name becomes the test's suffix, hence names built only from letters and underscores.
INSTANTIATE_TEST_SUITE_P(UserFiles, FingerMapping, ::testing::ValuesIn(kMappings),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace bridge
