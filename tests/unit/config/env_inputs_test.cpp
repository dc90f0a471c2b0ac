// The environment collection's inputs as the hub configuration gives them.
#include "core/config/env_inputs.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace corvane::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(EnvInputs, RecordingsFolderHelperAndBackend) {
  TempDir dir;
  // The cases with a blank folder expect a path under APPDATA, so it is pointed at the temporary
  // directory before the inputs are built.
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  struct Case {
    const char* segments_dir;
    std::filesystem::path folder;
  };
  // An empty or blank segments_dir falls back to QuilloryHub/lumetra under APPDATA. A real path
  // loses white space at its two ends only, so the space inside "/srv/rec ordings" stays.
  const Case cases[] = {
      {"", dir.path() / "QuilloryHub" / "lumetra"},  {" \t ", dir.path() / "QuilloryHub" / "lumetra"},
      {"  /srv/rec ordings \n", "/srv/rec ordings"}, {"/srv/rec", "/srv/rec"},
      {"\u3000\u00a0/srv/rec\u2003", "/srv/rec"},  // Unicode white space too
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.segments_dir);
    HubConfig config;
    config.lumetra.segments_dir = k.segments_dir;
    config.dimensioning.python = " /opt/py/bin/python3 ";
    const env::EnvInputs inputs =
        env_inputs_from_config(config, env::CloudCoordinates{"https://backend.example", "anon"});
    EXPECT_EQ(inputs.recordings_folder, k.folder);
    EXPECT_EQ(inputs.python_setting, " /opt/py/bin/python3 ");  // as written: the probe trims it
    // Ends the test when cloud is absent, because the next two lines dereference it.
    ASSERT_TRUE(inputs.cloud);
    EXPECT_EQ(inputs.cloud->base_url, "https://backend.example");
    EXPECT_EQ(inputs.cloud->anon_key, "anon");
    EXPECT_EQ(inputs.program_folder, env::running_program_folder());
  }
  // With no coordinates passed in, cloud must stay absent rather than hold empty strings.
  EXPECT_FALSE(env_inputs_from_config(HubConfig{}, std::nullopt).cloud);
}

}  // namespace
}  // namespace corvane::config
