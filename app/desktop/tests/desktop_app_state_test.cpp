// Opening the application state: the data folder is made with its parents,
// a data folder that cannot be made stops the start with its text, and a
// second start on a data folder in use opens nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sorvane/app/app_config.h"
#include "sorvane/app/app_state.h"
#include "temp_dir.h"

namespace sorvane::app {
namespace {

using sorvane::testing::TempDir;

TEST(AppState, OpensOnAFreshNestedDataFolder) {
  TempDir dir;
  StartOptions options;
  // The parent folders are missing as well, so making the last level alone would not be enough.
  options.data_folder = dir.join("share/deeper/app.sorvane.desktop");
  options.user_trash_folder = std::optional<std::string>();
  auto state = open_app_state(options);
  ASSERT_TRUE(state.has_value()) << state.error();
  struct stat st {};
  // stat also succeeds on a plain file, so the directory bit is checked separately below.
  ASSERT_EQ(::stat(options.data_folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(AppState, OpensOnAnExistingDataFolderAndTurnsASecondStartAway) {
  TempDir dir;
  dir.make_dir("app.sorvane.desktop");
  StartOptions options;
  options.data_folder = dir.join("app.sorvane.desktop");
  options.user_trash_folder = std::optional<std::string>();
  auto state = open_app_state(options);
  ASSERT_TRUE(state.has_value()) << state.error();
  // The first state is still held here, which keeps the data folder in use. Releasing it before
  // this line would turn the second start into an ordinary reopening.
  auto second = open_app_state(options);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(startup_failure_message(second.error()),
            "Sorvane could not start.\n\nSorvane is already running for this account.");
}

TEST(AppState, ADataFolderThatCannotBeMadeStopsTheStart) {
  TempDir dir;
  // This one file blocks the folder in two ways: as a parent it cannot hold anything, and as the
  // folder itself it already takes the name.
  dir.write_file("file", "not a folder");
  struct Case {
    const char* name;
    std::string folder;
  };
  const Case cases[] = {
      {"a file in place of a parent", dir.join("file/app.sorvane.desktop")},
      {"a file in place of the folder", dir.join("file")},
      {"no path at all", ""},
  };
  for (const Case& c : cases) {
    StartOptions options;
    options.data_folder = c.folder;
    options.user_trash_folder = std::optional<std::string>();
    auto state = open_app_state(options);
    // A fatal check, because error() may be read just when there is no value.
    ASSERT_FALSE(state.has_value()) << c.name;
    EXPECT_EQ(state.error(), "The app data folder could not be created.") << c.name;
    EXPECT_EQ(startup_failure_message(state.error()),
              "Sorvane could not start.\n\nThe app data folder could not be created.");
  }
}

TEST(AppConfig, ContentSecurityPolicyAdmitsOnlyTheAppAndItsCommandEndpoint) {
  // The given origin appears in connect-src, followed by /ipc/; the other directives are the same
  // for both origins.
  EXPECT_EQ(content_security_policy("sorvane://app"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src sorvane://app/ipc/");
  EXPECT_EQ(content_security_policy("http://127.0.0.1:5173"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src http://127.0.0.1:5173/ipc/");
}

}  // namespace
}  // namespace sorvane::app
