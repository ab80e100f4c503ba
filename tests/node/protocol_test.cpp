// Command texts, the link's text routines and the node's log routines.
#include "commands.h"
#include "link.h"
#include "log.h"
#include "settings.h"
#include "shutdown_throw.h"
#include "view_command.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// decimalValue skips leading blanks, takes one optional sign, reads digits until the first
// non-digit, and gives 0 when there are none; values past the int range stop at INT_MAX or INT_MIN
// instead of wrapping, as the eleven-digit cases show.
TEST(CommandText, DecimalValueReadsLikeAtoiWithoutOverflow) {
  struct Case {
    const char *text;
    int value;
  } cases[] = {
      {"5061", 5061},
      {"  -12x", -12},
      {"+7", 7},
      {"abcd", 0},
      {"", 0},
      {" 5061", 5061},
      {"506\x01", 506},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
  };
  for (const Case &c : cases)
    EXPECT_EQ(decimalValue(c.text), c.value) << "text '" << c.text << "'";
}

// formatStepCommand writes the command code, a space and the step with exactly two decimals into a
// buffer of STEP_TEXT_SIZE, returning 1 when the whole text fits.
TEST(CommandText, StepCommandsHaveTwoDecimalsAndFitTheirBuffer) {
  char out[STEP_TEXT_SIZE];
  ASSERT_EQ(formatStepCommand(out, CMD_SET_ZOOM_STEP, 5), 1);
  EXPECT_STREQ(out, "5071 5.00");
  ASSERT_EQ(formatStepCommand(out, CMD_SET_PAN_STEP, 12.5), 1);
  EXPECT_STREQ(out, "5072 12.50");
  ASSERT_EQ(formatStepCommand(out, CMD_SET_PAN_STEP, 1000), 1);
  EXPECT_STREQ(out, "5072 1000.00");
  // 1e12 printed with two decimals is too long for the buffer, so the call returns 0 and leaves an
  // empty string rather than a cut-off command.
  EXPECT_EQ(formatStepCommand(out, CMD_SET_PAN_STEP, 1e12), 0);
  EXPECT_STREQ(out, "");
}

// switchLeadMs takes at most one leading '+' and then digits only, so a minus, a space or no
// digits gives 0; text after the digits is ignored, and any value over 1000, even one too large
// for an int, becomes 1000.
TEST(CommandText, SwitchLeadIsBoundedAndOnlyFromDigits) {
  struct Case {
    const char *text;
    int lead;
  };
  const Case cases[] = {
      {"+250", 250},
      {"250", 250},
      {"+0", 0},
      {"", 0},
      {"+", 0},
      {"-250", 0},
      {"+-5", 0},
      {"abc", 0},
      {" 250", 0},
      {"+250ms", 250},
      {"+1000", 1000},
      {"+1001", 1000},
      {"+99999999999", 1000},
  };
  for (const Case &c : cases)
    EXPECT_EQ(switchLeadMs(c.text), c.lead) << "text '" << c.text << "'";
  // A null text also gives 0.
  EXPECT_EQ(switchLeadMs(nullptr), 0);
}

// Each test gets its own connected pair of local stream sockets; what is sent on one end is
// received on the other.
struct SocketPair : ::testing::Test {
  int fds[2];
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    close(fds[0]);
    close(fds[1]);
  }
};

// sendText returns 1 for a text of up to TEXT_MAX bytes and 0 for a longer one, and nothing of the
// refused text arrives, so the single receive yields only the longest text.
TEST_F(SocketPair, TextsUpTo1024BytesGoInOneSendAndLongerOnesNot) {
  std::string longest(TEXT_MAX, 'x'), too_long(TEXT_MAX + 1, 'y');
  EXPECT_EQ(sendText(fds[0], longest.c_str()), 1);
  EXPECT_EQ(sendText(fds[0], too_long.c_str()), 0);
  char buffer[TEXT_MAX + 1];
  // The buffer is filled with '#' so that a missing terminator would show up as a longer strlen.
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(receiveText(fds[1], buffer), 1);
  EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(TEXT_MAX));
  EXPECT_EQ(std::string(buffer), longest);
}

TEST_F(SocketPair, ClosedPeerGivesEmptyTextAndNoSignal) {
  close(fds[1]);
  // Set to -1 so that TearDown's second close does not hit a descriptor number the system may have
  // reused.
  fds[1] = -1;
  char buffer[TEXT_MAX + 1] = "old";
  EXPECT_EQ(sendText(fds[0], "5061"), 0); // would raise SIGPIPE without MSG_NOSIGNAL
  // With the peer gone the read finds end-of-file; receiveText answers 0 and clears the buffer
  // that held "old".
  EXPECT_EQ(receiveText(fds[0], buffer), 0);
  EXPECT_STREQ(buffer, "");
  // An invalid descriptor gives 0 as well.
  EXPECT_EQ(sendText(-1, "5061"), 0);
}

// A tile's log file, read back after each test.
struct TileLog : ::testing::Test {
  void SetUp() override {
    // Rank 3 gives every logged line the "P[3]\t" prefix that the expected texts carry.
    rank = 3;
    log_file = std::tmpfile();
    ASSERT_NE(log_file, nullptr);
  }
  void TearDown() override {
    std::fclose(log_file);
    log_file = nullptr;
    // The rank is reset so that later tests do not log under this tile's prefix.
    rank = -1;
  }
  std::string contents() {
    // Flushing and rewinding make everything written through log_file readable from its start.
    std::fflush(log_file);
    std::rewind(log_file);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, log_file)) > 0)
      text.append(chunk, n);
    return text;
  }
};

TEST_F(TileLog, LinesCarryTheRankPrefixAndValuesStayUnformatted) {
  // Each call writes the prefix once, before its own text, so a message without a newline runs
  // straight into the next call's prefix; %d and %s inside an argument string are written as they
  // stand.
  logInfo("doCommand:  ID = %d\n", 5061);
  logInfo("doCommand: File name  = %s\n", "/img/100%d%s.ppm");
  logInfo("doCommand: Command #%d received", 5061);
  logInfo("next\n");
  EXPECT_EQ(contents(), "P[3]\tdoCommand:  ID = 5061\n"
                        "P[3]\tdoCommand: File name  = /img/100%d%s.ppm\n"
                        "P[3]\tdoCommand: Command #5061 receivedP[3]\tnext\n");
}

TEST_F(TileLog, LongMessagesAreCutToTheBuffer) {
  std::string path(5000, 'a');
  // Whatever the argument's length, the message part is cut to 1023 characters after the prefix.
  logInfo("read_ppm: ppm \"%s\" is %dx%d\n", path.c_str(), 1, 1);
  std::string text = contents();
  EXPECT_EQ(text.size(), std::string("P[3]\t").size() + 1023);
  EXPECT_EQ(text.rfind("P[3]\tread_ppm: ppm \"aaa", 0), 0u);
}

// The message as it stands; on a machine reached over ssh, then which tile ended on which
// machine, whether or not the message ends its own line.
TEST_F(TileLog, FatalGoesToStandardErrorOnlyWithItsMachineWhenRemoteAndEndsWithMinusOne) {
  char host[256] = {};
  // The buffer is zero-filled and one byte is kept back, so the name stays terminated even when
  // gethostname cuts it short.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string origin = "Tile 3 on " + std::string(host) + " ended with the error above.\n";
  struct Case {
    const char *message;
    bool remote;
    std::string expected;
  } cases[] = {
      {"read_ppm: error opening texture file %s\n", false,
       "read_ppm: error opening texture file /no/such%s.ppm\n"},
      {"read_bmp: error allocating texture image %s", false,
       "read_bmp: error allocating texture image /no/such%s.ppm"},
      {"read_ppm: error opening texture file %s\n", true,
       "read_ppm: error opening texture file /no/such%s.ppm\n" + origin},
      {"read_bmp: error allocating texture image %s", true,
       "read_bmp: error allocating texture image /no/such%s.ppm\n" + origin},
  };
  for (const Case &c : cases) {
    // Turns the origin line on or off for the next fatal message.
    logSetMachineLine(c.remote);
    ::testing::internal::CaptureStderr();
    try {
      // logFatal does not return: here it throws ProcessEnded, with status -1 and not at once,
      // which is the orderly ending.
      logFatal(c.message, "/no/such%s.ppm");
      FAIL() << "logFatal returned";
    } catch (const ProcessEnded &ended) {
      EXPECT_EQ(ended.status, -1);
      EXPECT_FALSE(ended.at_once);
    }
    // A remote machine's origin line follows the message, and a newline is put in first when the
    // message lacks its own.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    // Fatal messages go to standard error only; the tile's log file stays empty.
    EXPECT_EQ(contents(), "");
  }
  // Reset so that later tests get no origin line.
  logSetMachineLine(false);
}

TEST(CommandText, ViewTextsReadBackExactlyAndBadOnesAreRefused) {
  const double views[][3] = {
      {1, 0, 0}, {2.5, -10.25, 1000}, {1.0 / 3, 0.1, -1e-7}, {10, 1e7, -1e7}};
  for (const auto &view : views) {
    // Each view must come back bit for bit, including 1/3 and -1e-7, so the text carries enough
    // digits to round-trip a double.
    std::string text = formatViewCommand(view[0], view[1], view[2]);
    ASSERT_EQ(text.compare(0, 5, "5073 "), 0) << text;
    double zoom = 0, x = 0, y = 0;
    ASSERT_TRUE(parseViewArgument(text.c_str() + 5, zoom, x, y)) << text;
    EXPECT_EQ(zoom, view[0]);
    EXPECT_EQ(x, view[1]);
    EXPECT_EQ(y, view[2]);
  }
  // Refused: fewer or more than three numbers, a trailing word, NaN or infinity, 1e8 (while 1e7
  // reads back), a comma decimal, and "0x".
  const char *bad[] = {"",        "1 2",     "1 2 3 4", "1 2 x",  "nan 0 0",
                       "1 inf 0", "1 0 1e8", "1,5 0 0", "1 2 3x", "0x"};
  for (const char *argument : bad) {
    double zoom = 7, x = 8, y = 9;
    EXPECT_FALSE(parseViewArgument(argument, zoom, x, y)) << argument;
    // A refused text leaves the caller's values as they were.
    EXPECT_EQ(zoom, 7); // untouched
  }
  double zoom = 0, x = 0, y = 0;
  // Spaces and tabs around and between the numbers are accepted.
  EXPECT_TRUE(parseViewArgument(" 2\t3  4 ", zoom, x, y));
  EXPECT_EQ(x, 3);
}
