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
  const int before = openFiles();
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
  const Case cases[] = {
      {"gif-libnsgif/lzwof.gif", 1},       // image beyond the screen
      {"gif-libnsgif/lzwoob.gif", 1},      // library failure inside the image data
      {"gif-giflib/no-such-file.gif", 1},  // no such file
      {"bmpsuite/g/no-such-file.bmp", -1}, // fatal
  };
  const int before = openFiles();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    for (int i = 0; i < 20; ++i) {
      std::string path = data(c.file);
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
