// The slideshow's lists and state file, the view the controller follows and restores, and the
// supervision's back-off: values in, values out, no window and no session.
#include "slideshow_list.h"
#include "supervisor.h"
#include "view_mirror.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

// Each test gets a fresh folder under /tmp, and TearDown removes it with everything in it.
class SlideshowFolder : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/slideshow-test-XXXXXX";
    // An ASSERT in SetUp stops the test before it uses a folder that was never created.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override { fs::remove_all(dir); }
  // The default text "x" keeps every written file non-empty.
  void write(const std::string &name, const std::string &text = "x") {
    std::ofstream(dir + "/" + name) << text;
  }
  std::string dir;
};

TEST_F(SlideshowFolder, FolderListsItsPicturesByName) {
  for (const char *name : {"b.JPG", "a.png", "c.tiff", ".hidden.png", "notes.txt", "d"})
    write(name);
  fs::create_directory(dir + "/sub.png"); // a folder, whatever its name
  std::vector<std::string> files;
  std::string reason;
  ASSERT_TRUE(slideshow_list(dir, files, reason)) << reason;
  EXPECT_EQ(files, (std::vector<std::string>{dir + "/a.png", dir + "/b.JPG", dir + "/c.tiff"}));
}

// A list file skips # comments and blank lines, trims surrounding spaces and a trailing \r, joins
// relative paths to the list file's own folder and keeps absolute paths as written.
TEST_F(SlideshowFolder, ListFileTakesPathsFromItsOwnFolder) {
  write("day.txt", "# morning\n  first.jpg  \n\n/abs/second.png\r\nsub/third.gif\n");
  std::vector<std::string> files;
  std::string reason;
  ASSERT_TRUE(slideshow_list(dir + "/day.txt", files, reason)) << reason;
  EXPECT_EQ(files, (std::vector<std::string>{dir + "/first.jpg", "/abs/second.png",
                                             dir + "/sub/third.gif"}));
}

// Every failure must clear the list, which starts as {"left over"}, and put a recognisable phrase
// in reason.
TEST_F(SlideshowFolder, NothingToShowIsAnError) {
  write("empty.txt", "# nothing\n\n");
  write("readme.txt");
  struct Case {
    std::string source, reason;
  } cases[] = {{dir + "/empty.txt", "no pictures in"},
               {dir + "/missing", "cannot find"},
               {"", "cannot find"}};
  for (const Case &c : cases) {
    std::vector<std::string> files{"left over"};
    std::string reason;
    EXPECT_FALSE(slideshow_list(c.source, files, reason)) << c.source;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_TRUE(files.empty());
  }
  fs::remove(dir + "/empty.txt");
  std::vector<std::string> files;
  std::string reason;
  // After empty.txt is removed, only readme.txt is left, so the folder has files but no pictures.
  EXPECT_FALSE(slideshow_list(dir, files, reason)); // a folder without pictures
}

// wrapped is set to true before each call, so the function must assign it on every path. Example:
// position 2 forward with loop gives 0 and wrapped true; without loop it gives -1 and wrapped
// false.
TEST(Slideshow, StepsForwardBackAndAtTheEnds) {
  SlideshowState show;
  show.files = {"a", "b", "c"};
  struct Case {
    int position, direction;
    bool loop;
    int next;
    bool wrapped;
  } cases[] = {{0, +1, true, 1, false},   {2, +1, true, 0, true},    {0, -1, true, 2, true},
               {2, +1, false, -1, false}, {0, -1, false, -1, false}, {1, -1, false, 0, false}};
  for (const Case &c : cases) {
    show.position = c.position;
    show.loop = c.loop;
    bool wrapped = true;
    EXPECT_EQ(slideshow_step(show, c.direction, wrapped), c.next) << c.position << c.direction;
    EXPECT_EQ(wrapped, c.wrapped);
  }
}

// A fixed seed makes the 200 rounds repeatable. "b" is passed as the last picture shown, and each
// result must both avoid starting with it and remain a permutation of a, b, c.
TEST(Slideshow, ShuffleNeverRepeatsTheLastPictureFirst) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> files = {"a", "b", "c"};
    slideshow_shuffle(files, random, "b");
    EXPECT_NE(files[0], "b");
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b", "c"}));
  }
}

// The round trip is checked through the text, so every field that is written must come back
// unchanged.
TEST(Slideshow, StateFileRoundTripsAndRejectsNonsense) {
  SlideshowState show;
  show.source = "/pictures/lobby";
  show.files = {"/pictures/lobby/b.png", "/pictures/lobby/a b.jpg"};
  show.position = 1;
  show.running = true;
  show.every = 2.5;
  show.shuffle = true;
  show.loop = false;
  SlideshowState read;
  std::string reason;
  ASSERT_TRUE(slideshow_state_parse(slideshow_state_text(show), read, reason)) << reason;
  EXPECT_EQ(slideshow_state_text(read), slideshow_state_text(show));

  const std::string good = slideshow_state_text(show);
  const char *bad[] = {"EVERY: 0\n", "EVERY: nan\n",   "RUNNING: yes\n", "POSITION: -1\n",
                       "FILE: \n",   "COLOUR: blue\n", "garbage\n"};
  // Each bad line follows a good state. A failing parse must leave kept exactly as it was, so no
  // field may be written before the whole text is accepted.
  for (const char *line : bad) {
    SlideshowState kept = read;
    EXPECT_FALSE(slideshow_state_parse(good + line, kept, reason)) << line;
    EXPECT_EQ(slideshow_state_text(kept), slideshow_state_text(read)); // left as it was
  }
  // A state with no FILE lines is refused.
  EXPECT_FALSE(slideshow_state_parse("SOURCE: /x\nRUNNING: 1\n", read, reason)); // no files
  // A position past the list (the list was cut by hand) starts again from the first.
  ASSERT_TRUE(slideshow_state_parse("POSITION: 9\nFILE: /a.png\n", read, reason));
  EXPECT_EQ(read.position, 0);
}

// Each text changes the view from where it currently stands, so the expected values depend on the
// whole sequence and its order, not on the last text alone.
TEST(ViewMirror, FollowsTheTilesArithmetic) {
  MirroredView view;
  for (const char *text : {"5071 50.00", "5061", "5061", "5072 40.00", "6064", "6061", "6061"})
    view_mirror_apply(view, text);
  EXPECT_DOUBLE_EQ(view.zoom, 2.0);
  EXPECT_DOUBLE_EQ(view.pan_x, 40.0);
  EXPECT_DOUBLE_EQ(view.pan_y, 80.0);
  for (int i = 0; i < 30; ++i)
    view_mirror_apply(view, "5061");
  EXPECT_DOUBLE_EQ(view.zoom, 10.0); // kept within 1..10 as the tiles keep it
  view_mirror_apply(view, "7061 /some/picture.png");
  // Comparing all three values as vectors prints every one of them when any one differs.
  EXPECT_EQ((std::vector<double>{view.zoom, view.pan_x, view.pan_y}),
            (std::vector<double>{1, 0, 0}));
  EXPECT_DOUBLE_EQ(view.zoom_step, 0.5); // a load keeps the steps
  view_mirror_apply(view, "5061");
  view_mirror_apply(view, "7062 /next/picture.png"); // preparing the next one changes nothing
  EXPECT_DOUBLE_EQ(view.zoom, 1.5);
  view_mirror_apply(view, "7063"); // showing it resets the view as a load does
  EXPECT_DOUBLE_EQ(view.zoom, 1.0);
}

// For each case, the loaded view is first reset by a load. Applying the restore texts must then
// bring zoom within 1e-4 and pan within 0.01 of the target, and leave both steps untouched. The
// {1, 0.25, 0} case shows that a pan alone, at zoom 1, still needs restoring.
TEST(ViewMirror, RestoreTextsBringALoadedPictureBackToTheView) {
  struct Case {
    double zoom, pan_x, pan_y;
  } cases[] = {{1, 0, 0}, {1.75, 20, -35}, {10, -2500.5, 3000}, {1, 0.25, 0}};
  for (const Case &c : cases) {
    MirroredView target;
    target.zoom = c.zoom;
    target.pan_x = c.pan_x;
    target.pan_y = c.pan_y;
    target.zoom_step = 0.125;
    target.pan_step = 7;
    // loaded starts as a copy of target so its steps match before the load.
    MirroredView loaded = target;
    view_mirror_apply(loaded, "7061 /p.png");
    for (const std::string &text : view_restore_texts(target))
      view_mirror_apply(loaded, text.c_str());
    EXPECT_NEAR(loaded.zoom, c.zoom, 1e-4) << c.zoom;
    EXPECT_NEAR(loaded.pan_x, c.pan_x, 0.01);
    EXPECT_NEAR(loaded.pan_y, c.pan_y, 0.01);
    EXPECT_DOUBLE_EQ(loaded.zoom_step, 0.125);
    EXPECT_DOUBLE_EQ(loaded.pan_step, 7);
  }
  EXPECT_TRUE(view_restore_texts(MirroredView{}).empty()); // nothing to send
}

// Attempt n waits 2^(n-1) seconds: attempt 6 waits 32, attempt 7 would wait 64 and is capped at
// 60.
TEST(Supervision, BackOffDoublesUpToAMinute) {
  std::vector<int> waits;
  for (int attempt = 1; attempt <= 9; ++attempt)
    waits.push_back(supervisor_backoff_seconds(attempt));
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}
