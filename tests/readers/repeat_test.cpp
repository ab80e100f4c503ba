// Reading again and again in one process: every path of every reader must give back its
// files and memory (LeakSanitizer checks the memory at exit), also the paths that end a tile.
#include "log.h"
#include "readers/texture.h"
#include "settings.h"
#include "shutdown_throw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {
int openFiles() {
  int count = 0;
  for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

std::string data(const char *relative) { return std::string(READERS_DATA) + "/" + relative; }

// Small PPM files written for the test: the PPM reader ends the tile on every fault it meets.
std::string ppmFile(const char *name, const std::string &content) {
  std::string path = ::testing::TempDir() + "repeat-" + name + ".ppm";
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file) {
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  return path;
}

class RepeatTest : public ::testing::Test {
protected:
  void SetUp() override {
    rank = 1;
    log_file = std::fopen("/dev/null", "w");
    ASSERT_NE(log_file, nullptr);
  }
  void TearDown() override {
    std::fclose(log_file);
    log_file = nullptr;
  }
};
} // namespace

TEST_F(RepeatTest, ReadsLeaveNothingOpen) {
  struct Case {
    const char *file;
    int times;
    bool read; // a picture comes back; otherwise none
  };
  const Case cases[] = {
      {"pngsuite/basn2c08.png", 1000, true},  {"pngsuite/xhdn0g08.png", 100, false},
      {"jpeg-ijg/testorig.jpg", 200, true},   {"jpeg-libjpeg-turbo/testorig12.jpg", 100, false},
      {"gif-giflib/porsche.gif", 200, true},  {"bmpsuite/g/pal8.bmp", 200, true},
      {"bmpsuite/g/pal4rle.bmp", 100, false}, {"bmp-image-rs/bad/Bad_width.bmp", 100, false},
  };
  const std::string raw = ppmFile("raw", std::string("P6\n2 2\n255\n") + std::string(12, 'x'));
  const std::string ascii = ppmFile("ascii", "P3\n# a comment\n1 2\n15\n15 7 1\n0 0 0\n");
  const Case ppm_cases[] = {{raw.c_str(), 200, true}, {ascii.c_str(), 200, true}};
  const int before = openFiles();
  for (const Case &c : ppm_cases) {
    SCOPED_TRACE(c.file);
    for (int i = 0; i < c.times; ++i) {
      std::string path = c.file;
      Texture *texture = read_texture(path.data());
      ASSERT_NE(texture, nullptr);
      freeTexture(texture);
    }
    EXPECT_EQ(openFiles(), before);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    for (int i = 0; i < c.times; ++i) {
      std::string path = data(c.file); // read_texture lower-cases it
      Texture *texture = read_texture(path.data());
      bool read = texture != nullptr;
      freeTexture(texture);
      ASSERT_EQ(read, c.read);
    }
    EXPECT_EQ(openFiles(), before);
  }
}

TEST_F(RepeatTest, EndingPathsReleaseFirst) {
  struct Case {
    const char *file;
    int status;
  };
  const std::string ppm[] = {
      ppmFile("magic", "P5\n1 1\n255\nx"),            // not a PPM
      ppmFile("size", "P6\n# only a comment\n"),      // no size line
      ppmFile("max", "P6\n1 1\n0\n"),                 // a maximum sample value of 0
      ppmFile("large", "P6\n2000000 2000000\n255\n"), // over what a picture may take
  };
  const Case cases[] = {
      {ppm[0].c_str(), -1},
      {ppm[1].c_str(), -1},
      {ppm[2].c_str(), -1},
      {ppm[3].c_str(), -1},
      {"gif-libnsgif/lzwof.gif", 1},       // image beyond the screen
      {"gif-libnsgif/lzwoob.gif", 1},      // library failure inside the image data
      {"gif-giflib/no-such-file.gif", 1},  // no such file
      {"bmpsuite/g/no-such-file.bmp", -1}, // fatal
  };
  const int before = openFiles();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    for (int i = 0; i < 20; ++i) {
      std::string path = c.file[0] == '/' ? c.file : data(c.file);
      try {
        freeTexture(read_texture(path.data()));
        ADD_FAILURE() << "the reader returned";
      } catch (const ProcessEnded &ended) {
        EXPECT_EQ(ended.status, c.status);
      }
    }
    EXPECT_EQ(openFiles(), before);
  }
}
