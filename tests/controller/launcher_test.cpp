// The launcher's command line splitting and its process handling, without a window.
#include "launcher.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Together the cases fix the quoting rules. Double quotes keep spaces, and adjacent quoted pieces
// join into one word ('it''s' gives its). A backslash escapes a quote inside double quotes and a
// space outside them. An unclosed quote takes the rest of the line instead of failing, "" is an
// empty word, and an empty line gives no words at all.
TEST(SplitCommandLine, SplitsAsAShellWould) {
  struct Case {
    const char *line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"\"/usr/bin/mpiexec\" -np 7 \"/opt/wall/pavix\" 3 2 1",
       {"/usr/bin/mpiexec", "-np", "7", "/opt/wall/pavix", "3", "2", "1"}},
      {"\"/my programs/mpiexec\" -np 2 \"/wall dir/pavix\" 1 1 0",
       {"/my programs/mpiexec", "-np", "2", "/wall dir/pavix", "1", "1", "0"}},
      {"  a \t b  ", {"a", "b"}},
      {"\"\" x", {"", "x"}},
      {"'it''s' \"say \\\"hi\\\"\" back\\ slash", {"its", "say \"hi\"", "back slash"}},
      {"\"it's\"", {"it's"}},
      {"pre\"fix mid\"post", {"prefix midpost"}},
      {"\"unclosed quote", {"unclosed quote"}},
      {"", {}},
  };
  // The line is streamed into the failure message so a failing row names itself.
  for (const Case &c : cases)
    EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

// The state letter sits two characters after the last ')' of /proc/<pid>/stat, and rfind is used
// because the command name inside the parentheses may itself contain ')'. A zombie ('Z') counts as
// gone. A missing file reads as empty text, so a pid that has disappeared is also not alive.
static bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The shell writes the pid file some time after the launcher starts, so this polls up to 200 times
// at 20 ms, about 4 s. A half-written file fails to parse and is simply tried again. It returns 0
// on timeout, which the callers' ASSERT_GT rejects.
static pid_t read_pid(const std::string &path) {
  for (int tries = 0; tries < 200; ++tries) {
    std::ifstream file(path);
    pid_t pid = 0;
    if (file >> pid && pid > 0)
      return pid;
    usleep(20000);
  }
  return 0;
}

// TearDown terminates the launcher before deleting the folder, so no job is still writing into it
// and the next test starts with nothing running.
class Launcher : public ::testing::Test {
protected:
  std::string folder;
  void SetUp() override {
    char name[] = "/tmp/launcher-test-XXXXXX";
    // mkdtemp rewrites the X's inside name, so the result is copied into folder before name goes
    // out of scope.
    folder = mkdtemp(name);
  }
  void TearDown() override {
    launcher_terminate();
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
};

// The background sleep inherits the ignored TERM, so ending it needs more than a SIGTERM to the
// launcher alone. The child is the shell's child, not the launcher's, so whatever terminate sends
// must reach it as well.
TEST_F(Launcher, TerminateEndsTheWholeJobEvenIfItIgnoresSigterm) {
  // A launcher with a child of its own, both deaf to SIGTERM.
  std::string line =
      "\"/bin/sh\" -c \"trap '' TERM; sleep 60 & echo $! > '" + folder + "/child'; wait\"";
  ASSERT_EQ(launcher_start(line.c_str()), 1);
  pid_t child = read_pid(folder + "/child");
  ASSERT_GT(child, 0);
  EXPECT_EQ(launcher_running(), 1);
  launcher_terminate();
  // launcher_terminate is synchronous: by the time it returns, the launcher is no longer running.
  EXPECT_EQ(launcher_running(), 0);
  // The grandchild is not this process's child, so its end is only observed: polling for up to 2 s
  // until it leaves or becomes a zombie.
  for (int tries = 0; tries < 100 && alive(child); ++tries)
    usleep(20000);
  EXPECT_FALSE(alive(child));
}

TEST_F(Launcher, TerminateFromTheMainLoopEndsTheJobWithoutHoldingTheLoop) {
  std::string line =
      "\"/bin/sh\" -c \"trap '' TERM; sleep 60 & echo $! > '" + folder + "/child'; wait\"";
  ASSERT_EQ(launcher_start(line.c_str()), 1);
  pid_t child = read_pid(folder + "/child");
  ASSERT_GT(child, 0);
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  bool ended = false;
  int turns = 0; // a timer of its own keeps running while the launcher is waited for
  guint ticker = g_timeout_add(
      10, [](gpointer data) -> gboolean { return ++*static_cast<int *>(data), G_SOURCE_CONTINUE; },
      &turns);
  // The callback captures ended and loop by reference. Both outlive g_main_loop_run, which returns
  // only after the callback quits the loop.
  launcher_terminate_async([&] {
    ended = true;
    g_main_loop_quit(loop);
  });
  EXPECT_FALSE(ended); // the grace after SIGTERM is waited for in the loop
  g_main_loop_run(loop);
  // The timer points at the stack variable turns, so it is removed before the test returns.
  g_source_remove(ticker);
  g_main_loop_unref(loop);
  EXPECT_TRUE(ended);
  EXPECT_GT(turns, 20);
  EXPECT_EQ(launcher_running(), 0);
  for (int tries = 0; tries < 100 && alive(child); ++tries)
    usleep(20000);
  EXPECT_FALSE(alive(child));
}

// /bin/true exits at once. launcher_running must notice that on its own, with up to 5 s (250 × 20
// ms) allowed.
TEST_F(Launcher, AnEndedLauncherIsSeenAndReaped) {
  ASSERT_EQ(launcher_start("\"/bin/true\""), 1);
  for (int tries = 0; tries < 250 && launcher_running(); ++tries)
    usleep(20000);
  EXPECT_EQ(launcher_running(), 0);
  launcher_terminate();
  // waitpid(-1, WNOHANG) returns -1 only when this process has no children left. An unreaped
  // launcher would make it return its pid or 0.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // nothing left to reap
}

// The lines cover a missing program, a plain file without execute permission and an empty line.
// Each must return 0 and leave neither a running job nor a child to reap.
TEST_F(Launcher, AProgramThatCannotRunIsNotStarted) {
  std::string not_executable = folder + "/plain-file";
  std::ofstream(not_executable) << "text\n";
  for (std::string line : {std::string("\"/nonexistent/mpiexec\" -np 2"),
                           "\"" + not_executable + "\"", std::string()}) {
    EXPECT_EQ(launcher_start(line.c_str()), 0) << line;
    EXPECT_EQ(launcher_running(), 0);
  }
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(Launcher, TheLauncherInheritsNoDescriptorsButTheStandardOnes) {
  // A descriptor of the controller's own that is not marked close-on-exec.
  const int inheritable = 50;
  // dup2 creates descriptor 50 without close-on-exec, so a plain fork and exec would pass it on.
  ASSERT_EQ(dup2(STDERR_FILENO, inheritable), inheritable);
  std::string line = "\"/bin/sh\" -c \"ls /proc/self/fd > '" + folder + "/fds'\"";
  ASSERT_EQ(launcher_start(line.c_str()), 1);
  for (int tries = 0; tries < 250 && launcher_running(); ++tries)
    usleep(20000);
  // It is closed only after the launcher has ended, so descriptor 50 was open for the whole of the
  // child's run.
  close(inheritable);
  EXPECT_EQ(launcher_running(), 0);
  std::ifstream fds(folder + "/fds");
  ASSERT_TRUE(fds.is_open()) << "the launcher did not list its descriptors";
  std::set<int> open;
  for (int fd; fds >> fd;)
    open.insert(fd);
  // 0-2, and the descriptor ls itself opened on the folder (the lowest free one).
  for (int fd : {0, 1, 2})
    EXPECT_EQ(open.count(fd), 1u) << "descriptor " << fd;
  open.erase(3);
  // An exact match means descriptor 50, or any other leaked one, shows up as a failure.
  EXPECT_EQ(open, (std::set<int>{0, 1, 2}));
}
