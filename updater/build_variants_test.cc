// Build variants on the worker: a "Play now" that names no variant the launcher can play is never
// dropped without a word.
#include <string>
#include <vector>

#include "updater/window_test_support.h"

namespace {

using namespace window_test;
using Strings = std::vector<std::string>;

// Two variants of one name, listed as "Vantorix (latest)" and "Vantorix (stable)".
void AnswerTwoVariantsOfOneName(UpdaterWindow& w) {
  for (auto [version, stable] : {std::pair{"2.0", false}, {"1.5", true}}) {
    BuildVariant* variant = Access::VersionResponse(w).add_build_variants();
    variant->set_name("Vantorix");
    variant->set_version(version);
    variant->set_stable(stable);
  }
  Access::BuildVariants(w)["Vantorix (latest)"] = Access::VersionResponse(w).build_variants(0);
  Access::BuildVariants(w)["Vantorix (stable)"] = Access::VersionResponse(w).build_variants(1);
}

TEST_F(UpdaterWindowTest, PlayNowForAVariantItCannotFindAsksForACheck) {
  struct Case {
    const char* name;
    const char* chosen;
    // Changes the last answer after the list was built from it.
    void (*change)(GetVersionResponse&);
    const char* errorLine;
  };
  const std::vector<Case> cases = {
      // The name as received is shared by both entries and is the key of neither.
      {"name without its suffix", "Vantorix", [](GetVersionResponse&) {},
       "ERROR: _playNow() failed, _desiredBuildVariantName Vantorix is not found\n"},
      {"name never listed", "Vantorix (beta)", [](GetVersionResponse&) {},
       "ERROR: _playNow() failed, _desiredBuildVariantName Vantorix (beta) is not found\n"},
      // A listed entry whose variant the last answer no longer holds.
      {"entry missing from the answer", "Vantorix (stable)",
       [](GetVersionResponse& answer) { answer.mutable_build_variants(1)->set_version("1.6"); },
       "ERROR: _playNow() failed, build variant Vantorix version 1.5 is not in the last "
       "answer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseWindow();
    OpenWindow();
    UpdaterWindow& w = W();
    AnswerTwoVariantsOfOneName(w);
    c.change(Access::VersionResponse(w));
    Access::Status(w) = STATUS_UP_TO_DATE;
    Access::DesiredBuildVariantName(w) = c.chosen;
    const std::string logBefore = log_.Text();

    Access::PlayNow(w);

    EXPECT_EQ(w.GetStatus(), STATUS_CHECK_FOR_UPDATE_NEEDED);
    EXPECT_EQ(CallsOf(Pump()), Strings{"onStatusChanged(6)"});
    const std::string log = log_.Text().substr(logBefore.size());
    EXPECT_EQ(CountOf(log, c.errorLine), 1u) << log;
    EXPECT_EQ(CountOf(log, "Calling _playNowIfUpToDate()"), 0u) << log;
  }
}

// Choosing a name that is no entry is logged and leaves the screen as it is; the "Play now" that
// follows asks for a check.
TEST_F(UpdaterWindowTest, ChoosingAnUnknownNameIsLoggedAndPlayAsksForACheck) {
  UpdaterWindow& w = W();
  AnswerTwoVariantsOfOneName(w);
  Access::Status(w) = STATUS_UP_TO_DATE;
  Access::DesiredBuildVariantName(w) = "Vantorix (latest)";

  Access::SetBuildVariantName(w, "Vantorix");
  EXPECT_EQ(Access::DesiredBuildVariantName(w), "Vantorix");
  EXPECT_EQ(w.GetStatus(), STATUS_UP_TO_DATE);
  EXPECT_TRUE(Pump().empty());
  EXPECT_EQ(CountOf(log_.Text(),
                    "ERROR: _setBuildVariantName() failed, build variant Vantorix is not known\n"),
            1u);

  Access::PlayNow(w);
  EXPECT_EQ(CallsOf(Pump()), Strings{"onStatusChanged(6)"});
}

}  // namespace
