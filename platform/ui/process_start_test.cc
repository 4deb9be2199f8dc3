// The process set-up of the UI engine: compositing is turned off through the variable WebKit reads,
// and a value the environment already has is kept.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/ui/process_start.h"

namespace {

constexpr char kVariable[] = "WEBKIT_DISABLE_COMPOSITING_MODE";

std::optional<std::string> Get() {
  const char* value = std::getenv(kVariable);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void Put(const std::optional<std::string>& value) {
  if (value) {
    setenv(kVariable, value->c_str(), 1);
  } else {
    unsetenv(kVariable);
  }
}

TEST(PrepareUiProcess, TurnsCompositingOffUnlessTheEnvironmentSaysOtherwise) {
  const std::optional<std::string> saved = Get();
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "1"},
      {"turned on by the user", "0", "0"},
      {"already off", "1", "1"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.before);
    platform::ui::PrepareUiProcess();
    EXPECT_EQ(Get(), c.after);
    // Twice is as once.
    platform::ui::PrepareUiProcess();
    EXPECT_EQ(Get(), c.after);
  }
  Put(saved);
}

}  // namespace
