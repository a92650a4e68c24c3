// The magic entry through file(1) with it alone (file -m): what it says of every kind of
// MAP file, and that it says it of none of the system's own files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "desktop/desktop_corpus.h"
#include "test_support.h"

namespace {

const std::string kMagic = MAP_SOURCE_DIR "/data/map.magic";
const testsupport::RunOptions kTool = {.checked_by_valgrind = false};

std::string FileSays(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-m", kMagic};
  all.insert(all.end(), args.begin(), args.end());
  const auto run = testsupport::RunProgram(MAP_TEST_FILE_PROGRAM, all, "/", "", kTool);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

TEST(MagicEntry, NamesEveryKindOfMapFile) {
  const std::map<std::string, std::string> expected = {
      {"sample", "with palette, 320x200"},
      {"no records", "without palette, 64x40"},
      {"E0 and M0", "with palette, 100x30"},
      {"E0 without M0", "without palette, 17x9"},
      {"M0 without E0", "with palette, 33x5"},
      {"X1", "without palette, 5x2"},
      {"X1 after E0 and M0", "with palette, 5x2"},
      {"width 1", "with palette, 1x200"},
      {"width 320", "with palette, 320x200"},
      {"cut short", "with palette, 320x200"},
  };
  const std::string dir = testsupport::MakeScratchDir();
  const auto corpus = desktoptest::PictureCorpus();
  ASSERT_EQ(corpus.size(), expected.size());
  for (const auto& file : corpus) {
    SCOPED_TRACE(file.name);
    testsupport::WriteFile(dir + "/picture.bin", file.bytes);
    EXPECT_EQ(FileSays({"-b", dir + "/picture.bin"}),
              "MAP palette picture, " + expected.at(file.name) + "\n");
    EXPECT_EQ(FileSays({"-b", "--mime-type", dir + "/picture.bin"}), "image/x-map-picture\n");
  }
  testsupport::WriteFile(dir + "/palette.bin", desktoptest::RefusedCorpus()[1].bytes);
  EXPECT_EQ(FileSays({"-b", dir + "/palette.bin"}), "MAP palette picture, with palette, no pixels\n");
}

TEST(MagicEntry, NamesNoneOfTheSystemsFiles) {
  const std::vector<std::string> files = desktoptest::SystemFileSample(12000);
  ASSERT_GE(files.size(), 10000u);
  const std::string dir = testsupport::MakeScratchDir();
  {
    std::ofstream list(dir + "/files");
    for (const std::string& name : files) list << name << "\n";
  }
  std::istringstream lines(FileSays({"-F", "\t", "-f", dir + "/files"}));
  std::size_t answered = 0;
  for (std::string line; std::getline(lines, line); ++answered) {
    EXPECT_EQ(line.find("MAP palette picture"), std::string::npos) << line;
  }
  EXPECT_EQ(answered, files.size());
}

}  // namespace
