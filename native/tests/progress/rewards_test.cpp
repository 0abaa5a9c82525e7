/*
 * Checks the reward rules with tables of inputs and exact answers: the level curve, the frames and
 * titles a player may choose, and the check of a chosen presentation. The rules are called
 * directly first, with level and earned achievements as plain arguments. The last test sends JSON
 * requests through the core dispatcher, where missing or malformed members matter too.
 */
#include "progress/rewards.hpp"

#include "core/dispatch.hpp"
#include "progress_test_util.hpp"

#include <limits>

using namespace quill::progress;
using quill::test::compact;
using quill::test::J;

namespace {

// Level n starts at 100 * (n - 1)^2 XP and ends at 100 * n^2, the start included and the end not.
// For 1,234,567 XP, the whole hundreds are 12,345 and their root rounds down to 111, which gives
// level 112, from 1,232,100 to 1,254,400.
TEST(LevelCurve, LevelsFollowTheSquareCurve) {
  struct Case {
    std::uint64_t xp, level, start, next;
  } cases[] = {
      {0, 1, 0, 100},          {99, 1, 0, 100},           {100, 2, 100, 400},
      {399, 2, 100, 400},      {400, 3, 400, 900},        {2500, 6, 2500, 3600},
      {9999, 10, 8100, 10000}, {10000, 11, 10000, 12100}, {1234567, 112, 1232100, 1254400}};
  for (const auto& c : cases) {
    auto s = progress_level_summary(c.xp);
    EXPECT_EQ(s.at("xp").to_number<std::uint64_t>(), c.xp);
    EXPECT_EQ(s.at("level").to_number<std::uint64_t>(), c.level) << c.xp;
    EXPECT_EQ(s.at("level_start_xp").to_number<std::uint64_t>(), c.start) << c.xp;
    EXPECT_EQ(s.at("next_level_xp").to_number<std::uint64_t>(), c.next) << c.xp;
  }
  EXPECT_EQ(compact(progress_level_summary(0)),
            R"({"xp":0,"level":1,"level_start_xp":0,"next_level_xp":100})");
}

TEST(LevelCurve, TheTopOfTheRangeIsExactAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto s = progress_level_summary(kMax);
  std::uint64_t d = s.at("level").to_number<std::uint64_t>() - 1;
  EXPECT_EQ(d, 429496729u); // floor(sqrt(floor((2^64 - 1) / 100)))
  // The next level would start at 100 * 429,496,730^2, which is just over 2^64 - 1, so the value
  // stops at the maximum instead of wrapping round to a small one.
  EXPECT_EQ(s.at("next_level_xp").to_number<std::uint64_t>(), kMax);
  // Just below a square: the floating estimate of the root would round up.
  std::uint64_t q = 4294967295ull * 4294967295ull - 1;
  // Dividing and multiplying by 100 drops the last two digits, so the XP is a whole number of
  // hundreds equal to q / 100.
  auto below = progress_level_summary(q / 100 * 100);
  std::uint64_t r = below.at("level").to_number<std::uint64_t>() - 1;
  // Together the two bounds say that r is the exact whole root: its square fits, and the square of
  // the next number does not.
  EXPECT_LE(r * r, q / 100);
  EXPECT_GT((r + 1) * (r + 1), q / 100);
}

TEST(FramesAndTitles, OptionsFollowLevelAndEarnedAchievements) {
  auto unlocked = [](const quill::json::array& options) {
    std::vector<std::string> ids;
    for (const auto& o : options)
      if (o.at("unlocked").as_bool()) ids.emplace_back(o.at("id").as_string());
    return ids;
  };
  EXPECT_EQ(unlocked(frame_options_list(1)), std::vector<std::string>{"none"});
  EXPECT_EQ(unlocked(frame_options_list(10)),
            (std::vector<std::string>{"none", "mint", "steel", "gold"}));
  // Even the frame called none needs level 1, so level 0 opens nothing.
  EXPECT_TRUE(unlocked(frame_options_list(0)).empty());
  EXPECT_EQ(compact(frame_options_list(1).at(0)), R"({"id":"none","level":1,"unlocked":true})");

  // One title is open without any achievement. An earned id that no title asks for, such as
  // no_such below, is simply ignored.
  EXPECT_EQ(unlocked(title_options_list({})), std::vector<std::string>{""});
  EXPECT_EQ(unlocked(title_options_list({"first_lap", "no_such"})),
            (std::vector<std::string>{"", "newcomer"}));
  // Locked options stay in the list and name the achievement that would open them.
  EXPECT_EQ(compact(title_options_list({}).at(1)),
            R"({"id":"newcomer","achievement":"first_lap","unlocked":false})");
}

TEST(Presentation, ChecksTitleFrameAndPinned) {
  // An absent member takes its default, but a null one is refused. The defaults are checked as
  // well, so an empty choice fails at level 0, where the frame none is still locked. Pins must be
  // texts, earned and without repeats, and four of them are too many.
  struct Case {
    const char* value;
    EarnedSet earned;
    std::uint64_t level;
    const char* answer; // nullptr: invalid_presentation
  } cases[] = {
      {"{}", {}, 1, R"({"title":"","pinned":[],"frame":"none"})"},
      {"{}", {}, 0, nullptr},
      {"[]", {}, 5, nullptr},
      {R"({"title":null})", {}, 5, nullptr},
      {R"({"title":"nope"})", {}, 5, nullptr},
      {R"({"frame":"gold"})", {}, 9, nullptr},
      {R"({"frame":"gold"})", {}, 10, R"({"title":"","pinned":[],"frame":"gold"})"},
      {R"({"title":"newcomer"})", {}, 1, nullptr},
      {R"({"title":"newcomer"})",
       {"first_lap"},
       1,
       R"({"title":"newcomer","pinned":[],"frame":"none"})"},
      {R"({"pinned":["first_lap","first_lap"]})", {"first_lap"}, 1, nullptr},
      {R"({"pinned":["a","b","c","d"]})", {"a", "b", "c", "d"}, 1, nullptr},
      {R"({"pinned":["a"]})", {"b"}, 1, nullptr},
      {R"({"pinned":[1]})", {}, 1, nullptr},
      {R"({"pinned":null})", {}, 1, nullptr},
      {R"({"pinned":["b","a"]})",
       {"a", "b"},
       1,
       R"({"title":"","pinned":["b","a"],"frame":"none"})"},
      {R"({"frame":"mint","title":"explorer","x":1})",
       {"three_tracks"},
       2,
       R"({"title":"explorer","pinned":[],"frame":"mint"})"},
  };
  for (const auto& c : cases) {
    auto r = presentation_validate(J(c.value), c.earned, c.level);
    if (c.answer) {
      ASSERT_TRUE(r) << c.value;
      // The answer is rebuilt in a fixed member order: the unknown member x disappears, while the
      // pins keep the order the player chose, b before a.
      EXPECT_EQ(compact(*r), c.answer);
    } else {
      ASSERT_FALSE(r) << c.value << " level " << c.level;
      EXPECT_EQ(r.error(), "invalid_presentation");
    }
  }
}

TEST(RewardsDispatch, LapNumbersAndPresentationThroughTheCoreDispatcher) {
  // The limit applies to the entries as sent, before duplicates go: [3,1,3,2] fails with limit 3
  // and passes with 4, although three numbers remain. A negative or fractional limit counts as
  // none, but 0 is a real limit. Lap numbers must be integers from 1 to 1,000,000, so 2.0 is
  // refused.
  struct Case {
    const char* request;
    const char* answer; // nullptr: the error
    const char* error;
  } cases[] = {
      {R"({"op":"valid_lap_numbers","value":[3,1,3,2]})", "[1,2,3]", nullptr},
      {R"({"op":"valid_lap_numbers","value":[3,1,3,2],"limit":3})", nullptr, "invalid_lap_credits"},
      {R"({"op":"valid_lap_numbers","value":[3,1,3,2],"limit":4})", "[1,2,3]", nullptr},
      {R"({"op":"valid_lap_numbers","value":[3,1,3,2],"limit":-1})", "[1,2,3]", nullptr},
      {R"({"op":"valid_lap_numbers","value":[3,1,3,2],"limit":2.5})", "[1,2,3]", nullptr},
      {R"({"op":"valid_lap_numbers","value":[1],"limit":0})", nullptr, "invalid_lap_credits"},
      {R"({"op":"valid_lap_numbers","value":[1000000]})", "[1000000]", nullptr},
      {R"({"op":"valid_lap_numbers","value":[]})", nullptr, "invalid_lap_credits"},
      {R"({"op":"valid_lap_numbers","value":[0]})", nullptr, "invalid_lap_credits"},
      {R"({"op":"valid_lap_numbers","value":[1000001]})", nullptr, "invalid_lap_credits"},
      {R"({"op":"valid_lap_numbers","value":[2.0]})", nullptr, "invalid_lap_credits"},
      {R"({"op":"valid_lap_numbers","value":["2"]})", nullptr, "invalid_lap_credits"},
      {R"({"op":"valid_lap_numbers","value":3})", nullptr, "invalid_lap_credits"},
      {R"({"op":"validate_presentation","value":{"frame":"mint"}})", nullptr,
       "invalid_presentation"},
      {R"({"op":"validate_presentation","value":{"frame":"mint"},"level":2})",
       R"({"title":"","pinned":[],"frame":"mint"})", nullptr},
      {R"({"op":"validate_presentation","value":{"title":"newcomer"},"earned":["first_lap",5]})",
       R"({"title":"newcomer","pinned":[],"frame":"none"})", nullptr},
      {R"({"op":"validate_presentation","value":{"title":"newcomer"},"earned":"first_lap"})",
       nullptr, "invalid_presentation"},
  };
  for (const auto& c : cases) {
    // Without a level the mint frame stays locked. In the earned list the number 5 is skipped,
    // while a bare text in place of the list counts as nothing earned.
    auto r = quill::core::core_dispatch_op(J(c.request));
    if (c.answer) {
      ASSERT_TRUE(r) << c.request << ": " << r.error();
      EXPECT_EQ(compact(*r), c.answer);
    } else {
      ASSERT_FALSE(r) << c.request;
      EXPECT_EQ(r.error(), c.error) << c.request;
    }
  }
  // Names are compared byte for byte; the handler answers its own text for any other one.
  for (const char* req : {R"({"value":[1]})", R"({"op":"Valid_lap_numbers","value":[1]})",
                          R"({"op":" profile_summary"})"}) {
    // The handler is called directly here so that its own error text is seen. A missing name, a
    // capital letter and a leading space each fail to match.
    auto direct = rewards_dispatch(J(req));
    ASSERT_FALSE(direct) << req;
    EXPECT_EQ(direct.error(), "Unknown profile rules operation");
  }
}

} // namespace
