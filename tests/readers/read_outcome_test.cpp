// What each reader's outcome does to a tile: the outcome a file gives (readFile) and what
// read_texture's table makes of it (applyReadOutcome): the fatal line on standard error, the
// exit status, and whether the tile ends at once or in order.
#include "log.h"
#include "readers/texture.h"
#include "settings.h"
#include "shutdown_throw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {
std::string data(const char *relative) { return std::string(READERS_DATA) + "/" + relative; }

// The file is named "outcome-" plus name in the test's temporary directory; when it cannot be
// opened the path is still returned, so reading it fails.
std::string written(const char *name, const std::string &content) {
  std::string path = ::testing::TempDir() + "outcome-" + name;
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file) {
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  return path;
}

// Picture memory that has none to give: every reader's allocation of the picture fails.
unsigned char *noPixels(size_t) { return nullptr; }
void releaseNothing(unsigned char *) {}
unsigned long long unbounded() { return 0; }
// With these hooks every picture allocation returns null, releasing does nothing, and the third
// hook answers 0.
const PictureMemory no_memory{noPixels, releaseNothing, unbounded};

// read returns a texture; refused returns none and the tile goes on; orderly ends with status -1;
// at_once ends at once with status 1.
enum class Then { read, refused, orderly, at_once };

struct Case {
  const char *what;
  std::string path;
  bool no_memory;   // the picture's allocation fails
  Then then;        // what the tile does
  std::string line; // the fatal line ({path}: the path)
};

// Only the first "{path}" is replaced, which is all any expected line holds.
std::string withPath(std::string text, const std::string &path) {
  size_t at = text.find("{path}");
  if (at != std::string::npos)
    text.replace(at, 6, path);
  return text;
}
} // namespace

TEST(ReadOutcome, EachFormatsOutcomeEndsTheTileAsBefore) {
  rank = 1;
  log_file = std::fopen("/dev/null", "w");
  ASSERT_NE(log_file, nullptr);
  // 2x2 pixels at three bytes each need exactly 12 data bytes.
  const std::string ppm = written("a.ppm", std::string("P6\n2 2\n255\n") + std::string(12, 'x'));
  const std::string not_ppm = written("b.ppm", "P5\n1 1\n255\nx");
  // The test expects the GIF reader to report this file as 65535x65535 pixels and end the tile in
  // order.
  const std::string huge_gif = written("huge.gif", std::string("GIF89a\xff\xff\xff\xff\x00\x00\x00"
                                                               "\x2c\x00\x00\x00\x00\x01\x00\x01"
                                                               "\x00\x00\x02\x02\x44\x01\x00\x3b",
                                                               30));
  const Case cases[] = {
      {"ppm read", ppm, false, Then::read, ""},
      {"ppm missing", data("no-such.ppm"), false, Then::orderly,
       "read_ppm: error opening texture file {path}\n"},
      {"ppm not one", not_ppm, false, Then::orderly,
       "read_texture: image file \"{path}\" doesnt look like a ppm\n"},
      {"ppm no memory", ppm, true, Then::orderly, "read_ppm: error allocating texture image"},
      {"bmp missing", data("no-such.bmp"), false, Then::orderly,
       "read_texture: error opening texture file {path}\n"},
      {"bmp no memory", data("bmpsuite/g/pal8.bmp"), true, Then::orderly,
       "read_bmp: error allocating texture image"},
      {"bmp refused", data("bmpsuite/g/pal4rle.bmp"), false, Then::refused, ""},
      {"png missing", data("no-such.png"), false, Then::refused, ""},
      {"png no memory", data("pngsuite/basn2c08.png"), true, Then::orderly,
       "read_png: error allocating texture image"},
      {"jpg missing", data("no-such.jpg"), false, Then::refused, ""},
      {"jpg no memory", data("jpeg-ijg/testorig.jpg"), true, Then::orderly,
       "read_jng: error allocating texture image"},
      {"gif read", data("gif-giflib/porsche.gif"), false, Then::read, ""},
      {"gif missing", data("no-such.gif"), false, Then::at_once, ""},
      {"gif image beyond the screen", data("gif-libnsgif/lzwof.gif"), false, Then::at_once, ""},
      {"gif library failure", data("gif-libnsgif/lzwoob.gif"), false, Then::at_once, ""},
      {"gif too large", huge_gif, false, Then::orderly,
       "read_gif: gif \"{path}\" of 65535x65535 pixels cannot be loaded\n"},
      {"gif no memory", data("gif-giflib/porsche.gif"), true, Then::orderly,
       "read_gif: error allocating texture image"},
      {"tif read", data("tiff-made/strip-rgb.tif"), false, Then::read, ""},
      {"tif no memory", data("tiff-made/strip-rgb.tif"), true, Then::refused, ""},
      {"other format", data("no-such.webp"), false, Then::refused, ""},
  };
  // 64 << 20 sets the texture limit to 64 MiB for every case.
  setTextureBytesLimit(64ULL << 20);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = withPath(c.line, c.path);
    // readFile lower-cases the text it is given, so it gets a copy and c.path stays as written for
    // the expected line.
    std::string path = c.path; // readFile lower-cases it
    setPictureMemory(c.no_memory ? &no_memory : nullptr);
    ReadOutcome outcome = readFile(path.data());
    // Restored right after the read, so only that read sees the failing hooks.
    setPictureMemory(nullptr);

    // readEnding only looks the outcome up in the table; applyReadOutcome below acts on the same
    // entry.
    ReadEnding ending = readEnding(outcome);
    const bool ends = c.then == Then::orderly || c.then == Then::at_once;
    EXPECT_EQ(ending.ends, ends);
    EXPECT_EQ(ending.at_once, c.then == Then::at_once);
    EXPECT_EQ(ending.status, c.then == Then::orderly ? -1 : c.then == Then::at_once ? 1 : 0);
    EXPECT_EQ(std::string(ending.log_line ? ending.log_line : ""), line);
    EXPECT_EQ(outcome.texture != nullptr, c.then == Then::read);

    // The table applied: what the tile writes and how it ends.
    ::testing::internal::CaptureStderr();
    try {
      // When the tile goes on, the outcome's texture comes back unchanged and nothing is written;
      // otherwise the line is written to standard error and the ending is thrown.
      Texture *texture = applyReadOutcome(outcome);
      EXPECT_FALSE(ends) << "the tile went on";
      EXPECT_EQ(texture, outcome.texture);
      freeTexture(texture);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    } catch (const ProcessEnded &ended) {
      EXPECT_TRUE(ends) << "the tile ended";
      EXPECT_EQ(ended.status, ending.status);
      EXPECT_EQ(ended.at_once, ending.at_once);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    }
  }
  // The limit and the log file are put back so later tests start as before.
  setTextureBytesLimit(0);
  std::fclose(log_file);
  log_file = nullptr;
}
