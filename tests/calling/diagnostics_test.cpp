/*
 * Checks the JSON files a call leaves behind for its exit, its counters and its result, by writing
 * them and comparing the text read back. The fixture points LOCALAPPDATA at a temporary folder of
 * its own, so the writers work there and no test sees another's files. Exit and result files come
 * from direct calls, while the counters file is written when a Diagnostic goes out of scope. The
 * remaining tests cover ids that are not plain file names, links and FIFOs in a file's place, and
 * an environment without a data folder.
 */
#include "calling/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace {

using test_support::EnvGuard;
using test_support::TempDir;

class DiagnosticsFiles : public ::testing::Test {
 protected:
  // Must precede local_, which takes its path from here.
  TempDir dir_;
  EnvGuard local_{"LOCALAPPDATA", dir_.path().string()};
  // Spells out the path that the writers derive from LOCALAPPDATA; the two must agree or read()
  // finds nothing.
  std::filesystem::path folder() const { return dir_ / "SecureTollvane" / "Voice" / "Diagnostics"; }
  std::string read(const std::string& name) {
    auto text = platform::fs::read_file(folder() / name);
    // An absent file becomes ordinary text, so a comparison fails with a readable message instead
    // of dereferencing an empty result.
    return text ? *text : "<missing>";
  }
};

TEST_F(DiagnosticsFiles, ExitFileFormat) {
  voice_call::write_call_exit("c1", "hangup_command", std::nullopt, "Connected");
  // The comparison is exact: keys in alphabetical order, two-space indent, no newline at the end,
  // and an absent error written as null.
  EXPECT_EQ(read("c1-exit.json"),
            "{\n"
            "  \"audio_recording_saved\": false,\n"
            "  \"build\": \"0.6.8 beta / Renewal candidate 2\",\n"
            "  \"call_id\": \"c1\",\n"
            "  \"connection_state\": \"Connected\",\n"
            "  \"error\": null,\n"
            "  \"exit_kind\": \"hangup_command\"\n"
            "}");
  // A second write replaces the first.
  voice_call::write_call_exit("c1", "local_error", std::string("Peer \"gone\""), "Failed");
  // The quotes inside the error text must come out escaped, so Peer "gone" is stored with a
  // backslash before each of its quotes.
  EXPECT_NE(read("c1-exit.json").find("  \"error\": \"Peer \\\"gone\\\"\",\n"), std::string::npos);
}

TEST_F(DiagnosticsFiles, CountersFileFromTheGuard) {
  auto counts = std::make_shared<voice_call::SharedCounts>();
  {
    voice_call::Diagnostic guard("c2", counts);
    // Declared after the guard and therefore released before it, which leaves the mutex free when
    // the guard writes its file at the closing brace.
    std::lock_guard lock(counts->mutex);
    // Filled by position: sent, received, decoded, nonzero, concealed, late. Six different values
    // make a swapped pair show up in the text below.
    counts->counts = {1, 2, 3, 4, 5, 6};
  }
  EXPECT_EQ(read("c2.json"),
            "{\n"
            "  \"audio_recording_saved\": false,\n"
            "  \"build\": \"0.6.8 beta / Renewal candidate 2\",\n"
            "  \"call_id\": \"c2\",\n"
            "  \"counters\": {\n"
            "    \"concealed\": 5,\n"
            "    \"decoded_samples\": 3,\n"
            "    \"duplicates_or_late\": 6,\n"
            "    \"nonzero_samples\": 4,\n"
            "    \"received\": 2,\n"
            "    \"sent\": 1\n"
            "  },\n"
            "  \"owner_observed_speech\": \"NOT_RECORDED\"\n"
            "}");
  { voice_call::Diagnostic zero("c3", std::make_shared<voice_call::SharedCounts>()); }
  // Counts that were never touched are still written, as zeros.
  EXPECT_NE(read("c3.json").find("    \"sent\": 0\n"), std::string::npos);
}

TEST_F(DiagnosticsFiles, ResultFileFormat) {
  voice_call::write_call_result("c4", "declined", "");
  // An empty reason stays an empty string; it does not turn into null like the missing error of an
  // exit file.
  EXPECT_EQ(read("c4-result.json"),
            "{\n"
            "  \"audio_recording_saved\": false,\n"
            "  \"build\": \"0.6.8 beta / Renewal candidate 2\",\n"
            "  \"call_id\": \"c4\",\n"
            "  \"reason\": \"\",\n"
            "  \"state\": \"declined\"\n"
            "}");
}

// The s suffix keeps the full length of each literal. Without it the id with the NUL would arrive
// as just "a", which is a usable name.
TEST_F(DiagnosticsFiles, CallIdsThatAreNotPlainFileNamesWriteNothing) {
  using namespace std::string_literals;
  // A NUL would cut "a\0b-exit.json" and "a\0b.json" both down to "a": two files of one call under one name.
  for (const std::string& id : {"a\\b"s, "a/b"s, "c:d"s, "."s, ".."s, "../escape"s, "a\0b"s, "a\nb"s, "\x1F"s,
                                "a*b"s, "a?b"s, "a\"b"s, "a<b"s, "a>b"s, "a|b"s}) {
    EXPECT_FALSE(voice_call::usable_call_id(id)) << id;
    // The writers are called even though the check has refused the id, to show that they refuse it
    // themselves.
    voice_call::write_call_exit(id, "local_error", std::nullopt, "New");
    voice_call::write_call_result(id, "failed", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape-exit.json"));
  // This is where "../escape" would land if it were appended to the folder, one level up.
  EXPECT_FALSE(std::filesystem::exists(folder().parent_path() / "escape-exit.json"));
  std::error_code ec;
  // Whether the folder gets created for a refused id is left open; it only has to hold no file.
  EXPECT_TRUE(!std::filesystem::exists(folder()) || std::filesystem::is_empty(folder(), ec));
  EXPECT_TRUE(voice_call::usable_call_id("call-123.x"));
  // Letters outside ASCII, here as two UTF-8 bytes, and spaces are allowed in an id.
  EXPECT_TRUE(voice_call::usable_call_id("appel-\xC3\xA9 1"));
}

// Whatever stands in a file's place is not written through: a link keeps its target, a FIFO does not block.
TEST_F(DiagnosticsFiles, WritesNeverFollowALinkOrBlockOnAFifo) {
  // The link and the FIFO need their parent folder before any writer has had a chance to create
  // it.
  std::filesystem::create_directories(folder());
  const auto outside = dir_ / "outside.json";
  { std::ofstream(outside) << "keep"; }
  std::filesystem::create_symlink(outside, folder() / "c6-exit.json");
  // Nobody reads this FIFO, so a plain blocking open for writing would hang the test.
  ASSERT_EQ(::mkfifo((folder() / "c6-result.json").c_str(), 0600), 0);
  voice_call::write_call_exit("c6", "local_error", std::nullopt, "New");
  voice_call::write_call_result("c6", "failed", "x");
  { voice_call::Diagnostic guard("c6", std::make_shared<voice_call::SharedCounts>()); }
  EXPECT_EQ(*platform::fs::read_file(outside), "keep");
  // The link itself must survive too: replacing it with a plain file would also have kept the
  // target intact.
  EXPECT_TRUE(std::filesystem::is_symlink(folder() / "c6-exit.json"));
  EXPECT_TRUE(std::filesystem::is_fifo(folder() / "c6-result.json"));
  EXPECT_NE(read("c6.json").find("\"call_id\": \"c6\""), std::string::npos) << "the plain file is written";
}

TEST(DiagnosticsWithoutDataFolder, NothingIsWrittenAndNothingFails) {
  TempDir home;
  // With all three unset there is no directory to write to. Both kinds of writer then have to
  // return quietly, and reaching the last line is part of what is tested.
  EnvGuard a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
  voice_call::write_call_exit("c5", "local_error", std::nullopt, "New");
  { voice_call::Diagnostic guard("c5", std::make_shared<voice_call::SharedCounts>()); }
  EXPECT_FALSE(voice_call::diagnostics_directory().has_value());
}

}  // namespace
