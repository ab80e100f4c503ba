// The relay's stream as the recorder takes it: captures out, the relay's text through unchanged,
// however the stream is cut into receives, and whatever bytes look like a capture but are not.
#include "commands.h"
#include "wall_preview.h"

#include <gtest/gtest.h>
#include <string>

static std::string capture_block(int request, int tile, int width, int height) {
  std::string block = std::string(CAPTURE_MARK) + std::to_string(request) + " " +
                      std::to_string(tile) + " 0 0 200 200 " + std::to_string(width) + " " +
                      std::to_string(height) + " " + std::to_string(width * height * 3) + "\n";
  for (int i = 0; i < width * height * 3; ++i)
    block += static_cast<char>(i % 7 == 0 ? 1 : '\n'); // bytes that look like marks and ends
  return block;
}

TEST(WallPreviewStream, CapturesLeaveTheTextWholeInAnyCut) {
  const std::string before = "netCommand: 8062 1\ndoCommand: Command #8062 received";
  const std::string after = "reportStatus: done 3\n";
  const std::string stream = before + capture_block(1, 1, 4, 3) + capture_block(1, 2, 2, 2) + after;
  for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(1024), stream.size()}) {
    std::string text;
    for (size_t at = 0; at < stream.size(); at += piece)
      wall_preview_take(stream.data() + at, std::min(piece, stream.size() - at), text);
    EXPECT_EQ(text, before + after) << "pieces of " << piece;
  }
}

TEST(WallPreviewStream, WhatIsNoCaptureStaysText) {
  const std::string cases[] = {
      "\001capture bogus\nnext line\n",
      std::string(CAPTURE_MARK) + "1 1 0 0 200 200 4 4 47\nrest\n",      // wrong byte count
      std::string(CAPTURE_MARK) + "1 1 0 0 200 200 999 4 11988\nrest\n", // too large
      std::string(CAPTURE_MARK) + "1 1 0 0 200 200 -1 4 -12\nrest\n",
      "\001cap\001capture 1\n",
      std::string("a path with \001 in it\n"),
      std::string(CAPTURE_MARK) + std::string(300, '7') + "\n",
  };
  for (const std::string &bytes : cases) {
    std::string text;
    wall_preview_take(bytes.data(), bytes.size(), text);
    EXPECT_EQ(text, bytes);
  }
}
