// The saved audio selection, the sidetone level and the ring settings.
#include <gtest/gtest.h>

#include <fstream>

#include "audio/endpoints.h"
#include "audio/ringtone.h"
#include "audio/sidetone_level.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "support/user_data_folder.h"

namespace {

using test_support::EnvGuard;
using test_support::TempDir;

class SettingsFiles : public ::testing::Test {
 protected:
  // The order of these members matters: the environment variable and the path below are both built
  // from dir, so it has to come first.
  TempDir dir;
  EnvGuard local{"LOCALAPPDATA", dir.path().string()};
  std::filesystem::path voice = dir.path() / "SecureTollvane" / "Voice";

  // Creates the folder on demand, so a test that writes nothing runs without one. Binary mode
  // keeps "\n" as a single byte on each platform.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(voice);
    std::ofstream(voice / name, std::ios::binary) << text;
  }
  // The file must exist, since the result is dereferenced unchecked.
  std::string read(const std::string& name) { return *platform::fs::read_file(voice / name); }
};

// The names contain quotes and a letter outside ASCII, so saving has to escape the former and keep
// the latter as it is.
const voice_audio::Selection kSelection{{"source:mic", "Mic \"A\""}, {"sink:out", "Héadset"}};

TEST_F(SettingsFiles, SelectionIsSavedPrettyAndReadBack) {
  ASSERT_TRUE(voice_audio::save(kSelection).ok());
  EXPECT_EQ(read("audio.json"),
            "{\n  \"input\": {\n    \"id\": \"source:mic\",\n    \"name\": \"Mic \\\"A\\\"\"\n  },\n"
            "  \"output\": {\n    \"id\": \"sink:out\",\n    \"name\": \"Héadset\"\n  }\n}");
  EXPECT_EQ(voice_audio::saved(), kSelection);
}

TEST_F(SettingsFiles, BrokenSelectionFilesGiveNoSelection) {
  EXPECT_EQ(voice_audio::saved(), std::nullopt) << "missing folder";
  // In order: the output is missing, it is null, the file is empty, a second value follows the
  // first, and a key appears twice. The duplicate is refused although both copies are equal.
  const char* broken[] = {
      R"({"input": {"id": "a", "name": "b"}})",
      R"({"input": {"id": "a", "name": "b"}, "output": null})",
      "",
      R"({"input": {"id": "a", "name": "b"}, "output": {"id": "c", "name": "d"}} {})",
      R"({"input": {"id": "a", "name": "b"}, "input": {"id": "a", "name": "b"}, "output": {"id": "c", "name": "d"}})",
  };
  for (const char* text : broken) {
    write("audio.json", text);
    EXPECT_EQ(voice_audio::saved(), std::nullopt) << text;
  }
  // Unknown keys and trailing spaces, in contrast, do no harm.
  write("audio.json", R"({"extra": [1], "input": {"id": "a", "name": "b"}, "output": {"id": "c", "name": "d"}}  )");
  EXPECT_EQ(voice_audio::saved(), (voice_audio::Selection{{"a", "b"}, {"c", "d"}}));
}

TEST_F(SettingsFiles, WithoutAnyDataFolderThePathFails) {
  // All three variables have to be unset, including the one the fixture set, because the others
  // can supply a folder too. The error names LOCALAPPDATA in each case.
  EnvGuard a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
  EXPECT_EQ(voice_audio::selection_path().error().text(), "LOCALAPPDATA missing");
  EXPECT_EQ(voice_audio::save(kSelection).error().text(), "LOCALAPPDATA missing");
  EXPECT_EQ(voice_audio::load_sidetone().error().text(), "LOCALAPPDATA missing");
  EXPECT_EQ(voice_audio::save_sidetone(5).error().text(), "LOCALAPPDATA missing");
  // Reading the selection has no way to report an error, so a missing path looks like no
  // selection.
  EXPECT_EQ(voice_audio::saved(), std::nullopt);
}

// Has its own folder instead of the fixture above, because each run takes the data folder from a
// different source.
class SettingsInAUsersEnvironment : public ::testing::TestWithParam<test_support::DataFolderFrom> {
 protected:
  test_support::UserDataFolder folder{GetParam()};
};

TEST_P(SettingsInAUsersEnvironment, TheDeviceChoiceAndSidetoneAreKeptInTheDataFolder) {
  ASSERT_TRUE(voice_audio::save(kSelection));
  ASSERT_TRUE(voice_audio::save_sidetone(7));
  EXPECT_EQ(*voice_audio::selection_path(), folder.app() / "Voice" / "audio.json");
  EXPECT_TRUE(std::filesystem::is_regular_file(folder.app() / "Voice" / "audio.json"));
  EXPECT_EQ(voice_audio::saved(), kSelection);
  auto level = voice_audio::load_sidetone();
  ASSERT_TRUE(level) << level.error().text();
  EXPECT_EQ(*level, 7);
}

// The empty first argument leaves out the instantiation prefix in the test names.
INSTANTIATE_TEST_SUITE_P(, SettingsInAUsersEnvironment,
                         test_support::every_data_folder_source(),
                         test_support::data_folder_test_name);

TEST_F(SettingsFiles, SidetoneLevelLoads) {
  // Starting from 9 shows that loading really sets the level. SIDETONE is shared by the whole
  // process, so its value may otherwise come from an earlier test.
  voice_audio::SIDETONE = 9;
  auto level = voice_audio::load_sidetone();
  ASSERT_TRUE(level.ok());
  EXPECT_EQ(*level, 0);
  EXPECT_EQ(voice_audio::SIDETONE.load(), 0) << "a missing file sets the level to 0";

  // Surrounding white space is accepted, and 45 is lowered to the maximum of 30.
  write("sidetone.json", " 45\n");
  EXPECT_EQ(*voice_audio::load_sidetone(), 30);
  EXPECT_EQ(voice_audio::SIDETONE.load(), 30);
  // This 12 is the level that the bad files below must leave in place.
  write("sidetone.json", "12");
  EXPECT_EQ(*voice_audio::load_sidetone(), 12);

  // 300 does not fit in a u8 and is a parse error, while the 45 above fits and is merely lowered.
  // The other texts are negative, a fraction, a string, nothing at all and two values.
  for (const char* bad : {"300", "-1", "12.5", "\"12\"", "", "1 2"}) {
    write("sidetone.json", bad);
    auto r = voice_audio::load_sidetone();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::JsonParse) << bad;
    EXPECT_EQ(voice_audio::SIDETONE.load(), 12) << "a bad file keeps the level: " << bad;
  }
  write("sidetone.json", "300");
  EXPECT_EQ(voice_audio::load_sidetone().error().text(),
            "invalid value: integer `300`, expected u8 at line 1 column 3");
}

TEST_F(SettingsFiles, SidetoneLevelSaves) {
  // The limit applies before writing, so the file and the level in memory both hold 30.
  ASSERT_TRUE(voice_audio::save_sidetone(200).ok());
  EXPECT_EQ(read("sidetone.json"), "30");
  EXPECT_EQ(voice_audio::SIDETONE.load(), 30);
  ASSERT_TRUE(voice_audio::save_sidetone(7).ok());
  EXPECT_EQ(read("sidetone.json"), "7");
  EXPECT_EQ(voice_audio::SIDETONE.load(), 7);

  // A folder in place of the file: the write fails and the level stays.
  std::filesystem::remove(voice / "sidetone.json");
  // 20 is a permitted level, so the failed write alone must keep it out of memory: the level
  // changes after the file was written, not before.
  std::filesystem::create_directories(voice / "sidetone.json");
  EXPECT_FALSE(voice_audio::save_sidetone(20).ok());
  EXPECT_EQ(voice_audio::SIDETONE.load(), 7);
}

TEST_F(SettingsFiles, RingSettingsDefaultSaveAndLoad) {
  EXPECT_FALSE(ringtone::has_saved_settings());
  // With no file, loading succeeds and gives the default output at volume 70.
  auto defaults = ringtone::load();
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->output, std::nullopt);
  EXPECT_EQ(defaults->volume, 70);

  ringtone::Settings s{voice_audio::Endpoint{"sink:ringer", "Ringer"}, 55};
  ASSERT_TRUE(ringtone::save(s).ok());
  EXPECT_TRUE(ringtone::has_saved_settings());
  EXPECT_EQ(read("ring.json"),
            "{\n  \"output\": {\n    \"id\": \"sink:ringer\",\n    \"name\": \"Ringer\"\n  },\n  \"volume\": 55\n}");
  EXPECT_EQ(*ringtone::load(), s);
  // No chosen output is written as an explicit null, and volume 0 is a value of its own that must
  // not turn into the default.
  ASSERT_TRUE(ringtone::save(ringtone::Settings{std::nullopt, 0}).ok());
  EXPECT_EQ(read("ring.json"), "{\n  \"output\": null,\n  \"volume\": 0\n}");
  for (const auto& entry : std::filesystem::directory_iterator(voice))
    EXPECT_EQ(entry.path().extension(), ".json") << "temporary file left: " << entry.path();
}

TEST_F(SettingsFiles, RingSettingsReadingRules) {
  // 150 fits in a u8, so it parses and is then refused for being above the range, not lowered as
  // the sidetone level is. 300 already fails in parsing.
  write("ring.json", R"({"volume": 150})");
  EXPECT_EQ(ringtone::load().error().text(), "Invalid ringtone volume");
  write("ring.json", R"({"volume": 300})");
  EXPECT_EQ(ringtone::load().error().kind(), platform::ErrorKind::JsonParse);
  // An output may be absent or null, but the volume is required. The text is 16 characters long,
  // so the error points at its closing brace.
  write("ring.json", R"({"output": null})");
  EXPECT_EQ(ringtone::load().error().text(), "missing field `volume` at line 1 column 16");
  write("ring.json", R"({"volume": 40, "volume": 40})");
  EXPECT_EQ(ringtone::load().error().kind(), platform::ErrorKind::JsonParse);
  // An unknown key is skipped, and the absent output reads the same as null.
  write("ring.json", R"({"volume": 40, "colour": "red"})");
  auto r = ringtone::load();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, std::nullopt);
  EXPECT_EQ(r->volume, 40);
}

}  // namespace
