// The PPM reader and the choice of reader by file name.
#include "log.h"
#include "readers/texture.h"
#include "settings.h"
#include "shutdown_throw.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct PpmReader : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    char name[] = "/tmp/ppm-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    rank = 1;
    log_file = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(log_file);
    log_file = nullptr;
    fs::remove_all(dir);
  }
  std::string write(const std::string &name, const std::string &bytes) {
    fs::path path = dir / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::string log() {
    std::fflush(log_file);
    std::rewind(log_file);
    std::string text;
    int c;
    while ((c = std::fgetc(log_file)) != EOF)
      text += static_cast<char>(c);
    return text;
  }
  // Reads through read_texture; a fatal end is returned as its stderr text.
  Texture *read(std::string path, std::string *fatal = nullptr) {
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    ::testing::internal::CaptureStderr();
    try {
      Texture *texture = read_texture(buffer.data());
      ::testing::internal::GetCapturedStderr();
      return texture;
    } catch (const ProcessEnded &ended) {
      std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(ended.status, -1);
      if (fatal)
        *fatal = err;
      else
        ADD_FAILURE() << "fatal: " << err;
      return nullptr;
    }
  }
  static std::vector<int> pixels(const Texture *t) {
    return std::vector<int>(t->pixels, t->pixels + size_t(t->width) * t->height * 4);
  }
};

TEST_F(PpmReader, RawRowsAreStoredBottomRowFirst) {
  std::string path = write("a.ppm", std::string("P6\n1 2\n255\n") + std::string("\xff\x00\x00", 3) +
                                        std::string("\x00\x00\xff", 3));
  Texture *t = read(path);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->width, 1);
  EXPECT_EQ(t->height, 2);
  EXPECT_EQ(pixels(t), (std::vector<int>{0, 0, 255, 255, 255, 0, 0, 255}));
  EXPECT_EQ(log(), "P[1]\tread_ppm: found raw ppm \"" + path + "\"\n" + "P[1]\tread_ppm: ppm \"" +
                       path + "\" is 1x2\n" + "P[1]\tread_ppm: ppm \"" + path +
                       "\" has img_max = 255\n");
  freeTexture(t);
}

TEST_F(PpmReader, AsciiWithCommentsScalesToTheMaximum) {
  std::string path = write("b.ppm", "P3 trailing words\n# one\n# two\n2 1\n15\n15 7 1\n0 16 -3\n");
  Texture *t = read(path);
  ASSERT_NE(t, nullptr);
  // 15 7 1 -> 255 119 17; a sample over the maximum counts as the maximum, a negative one as 0.
  EXPECT_EQ(pixels(t), (std::vector<int>{255, 119, 17, 255, 0, 255, 0, 255}));
  EXPECT_NE(log().find("read_ppm: found ascii ppm"), std::string::npos);
  freeTexture(t);
}

TEST_F(PpmReader, ShortDataEndsInBlackAndWideSamplesUseTwoBytes) {
  // Raw, 2x2, only the first pixel present.
  Texture *t = read(write("short.ppm", "P6\n2 2\n255\n\x10\x20\x30"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pixels(t),
            (std::vector<int>{0, 0, 0, 255, 0, 0, 0, 255, 16, 32, 48, 255, 0, 0, 0, 255}));
  freeTexture(t);
  // ASCII with a word where a number should be: black from there on.
  t = read(write("short2.ppm", "P3\n2 1\n255\n1 2 3 4 x 6\n"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pixels(t), (std::vector<int>{1, 2, 3, 255, 0, 0, 0, 255}));
  freeTexture(t);
  // Raw with a maximum of 65535: two bytes a sample, most significant first.
  t = read(write("wide.ppm", std::string("P6\n1 1\n65535\n\xff\xff\x80\x00\x00\x00", 20)));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pixels(t), (std::vector<int>{255, 127, 0, 255}));
  freeTexture(t);
}

TEST_F(PpmReader, BadFilesAreFatalWithAClearMessage) {
  struct Case {
    const char *name;
    const char *bytes;
    const char *message; // the start of the fatal message
  } cases[] = {
      {"p5.ppm", "P5\n1 1\n255\n\0", "read_texture: image file \""},
      {"lower.ppm", "p6\n1 1\n255\n\0\0\0", "read_texture: image file \""},
      {"empty.ppm", "", "read_texture: image file \""},
      {"onelinehdr.ppm", "P6 1 1 255\n\0\0\0", "read_ppm: ppm \""},
      {"nosize.ppm", "P6\n# only comments\n", "read_ppm: ppm \""},
      {"nomax.ppm", "P6\n1 1\n# late comment\n255\n", "read_ppm: ppm \""},
      {"zeromax.ppm", "P6\n1 1\n0\n\0\0\0", "read_ppm: ppm \""},
      {"bigmax.ppm", "P6\n1 1\n65536\n", "read_ppm: ppm \""},
      {"negative.ppm", "P6\n-1 1\n255\n", "read_ppm: ppm \""},
      {"zero.ppm", "P3\n0 5\n255\n", "read_ppm: ppm \""},
      // More than any machine allows a picture: like every file it cannot read, the PPM reader
      // ends the tile (the PNG, JPEG and BMP readers refuse such a picture).
      {"huge.ppm", "P6\n2147483647 2147483647\n255\n", "read_ppm: ppm \""},
  };
  for (const Case &c : cases) {
    std::string fatal;
    Texture *t = read(write(c.name, c.bytes), &fatal);
    EXPECT_EQ(t, nullptr) << c.name;
    EXPECT_EQ(fatal.rfind(c.message, 0), 0u) << c.name << ": " << fatal;
    EXPECT_EQ(fatal.back(), '\n') << c.name;
  }
  std::string fatal;
  read((dir / "missing.ppm").string(), &fatal);
  EXPECT_EQ(fatal, "read_ppm: error opening texture file " + (dir / "missing.ppm").string() + "\n");
}

TEST_F(PpmReader, TheReaderIsChosenByTheLowerCasedName) {
  // Capitals: read by the PPM reader from the path as given; the caller's text is lower-cased.
  std::string path = write("Upper/PICTURE.PPM", "P6\n1 1\n255\n\1\2\3");
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  Texture *t = read_texture(buffer.data());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pixels(t), (std::vector<int>{1, 2, 3, 255}));
  freeTexture(t);
  std::string lowered = path;
  for (char &ch : lowered)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_STREQ(buffer.data(), lowered.c_str());

  // ".jpg" is no part of ".jpeg"; a name without any known ending is refused.
  for (const char *name : {"photo.jpeg", "notes.txt", "ppm"}) {
    std::string before = log();
    EXPECT_EQ(read(write(name, "x")), nullptr) << name;
    EXPECT_EQ(log().substr(before.size()),
              "P[1]\tOnly PPM, BMP, PNG, JPG, and GIF file formats are currently supported.\n");
  }
}
