// wallctl's command line: options anywhere, paths from the caller's folder, help, and errors.
#include "control_commands.h"
#include "wallctl_args.h"

#include <gtest/gtest.h>

// Every row is parsed with /home/op as the caller's folder. In the rows, --wait is recorded even
// for zoom, -C may come attached or separate and in any position, "--" or a leading dash after
// load still yields a path, and show options follow the folder in the sent line.
TEST(WallctlArguments, ReadAsATable) {
  using K = WallctlRequest::Kind;
  struct Case {
    std::vector<std::string> arguments;
    K kind;
    std::string line; // SEND: the line sent; HELP: the topic; USAGE_ERROR: part of the problem
    // The defaults let rows omit folder and wait.
    std::string folder = "";
    bool wait = false;
  };
  const Case cases[] = {
      {{"status"}, K::SEND, "status"},
      {{"start", "3", "2", "full"}, K::SEND, "start 3 2 full"},
      // Options before, after and between the command's words.
      {{"-C", "/srv/wall", "status"}, K::SEND, "status", "/srv/wall"},
      {{"status", "-C", "/srv/wall"}, K::SEND, "status", "/srv/wall"},
      {{"-C/srv/wall", "zoom", "in"}, K::SEND, "zoom in", "/srv/wall"},
      {{"load", "/p/a.jpg", "--wait"}, K::SEND, "load /p/a.jpg", "", true},
      {{"zoom", "in", "--wait"}, K::SEND, "zoom in", "", true}, // waits for loads only
      {{"--wait", "load", "/p/a.jpg", "-C", "w"}, K::SEND, "load /p/a.jpg", "w", true},
      // Relative paths from the caller's folder; absolute ones as they are.
      {{"load", "pics/a.jpg"}, K::SEND, "load /home/op/pics/a.jpg"},
      {{"load", "./a.jpg"}, K::SEND, "load /home/op/a.jpg"},
      {{"load", "my", "map.png"}, K::SEND, "load /home/op/my map.png"},
      {{"-C", "/srv/wall", "load", "a.jpg"}, K::SEND, "load /home/op/a.jpg", "/srv/wall"},
      {{"load", "--", "-odd.jpg"}, K::SEND, "load /home/op/-odd.jpg"},
      {{"load", "-odd.jpg"}, K::SEND, "load /home/op/-odd.jpg"},
      {{"show", "pics", "--every", "5", "--shuffle"},
       K::SEND,
       "show /home/op/pics --every 5 --shuffle"},
      {{"show", "--once", "/lists/day.txt"}, K::SEND, "show /lists/day.txt --once"},
      {{"show", "."}, K::SEND, "show /home/op"},
      {{"show", "stop"}, K::SEND, "show stop"},
      {{"next"}, K::SEND, "next"},
      // Help.
      {{"--help"}, K::HELP, ""},
      {{"-h"}, K::HELP, ""},
      {{"help"}, K::HELP, ""},
      {{"help", "show"}, K::HELP, "show"},
      {{"show", "--help"}, K::HELP, "show"},
      {{"help", "frobnicate"}, K::USAGE_ERROR, "unknown command frobnicate"},
      // Usage errors.
      {{}, K::USAGE_ERROR, "no command"},
      {{"--wait"}, K::USAGE_ERROR, "no command"},
      {{"-x", "status"}, K::USAGE_ERROR, "unknown option -x"},
      {{"status", "-C"}, K::USAGE_ERROR, "-C needs a folder"},
      {{"frobnicate"}, K::USAGE_ERROR, "unknown command frobnicate"},
      {{"start", "3"}, K::USAGE_ERROR, "usage: start"},
      {{"load"}, K::USAGE_ERROR, "usage: load"},
      {{"status", "now"}, K::USAGE_ERROR, "usage: status"},
      {{"show"}, K::USAGE_ERROR, "usage: show"},
      {{"show", "--shuffle"}, K::USAGE_ERROR, "show needs a folder"},
      {{"show", "pics", "--every", "0"}, K::USAGE_ERROR, "--every takes"},
      {{"show", "pics", "--every"}, K::USAGE_ERROR, "--every takes"},
      {{"show", "pics", "--fast"}, K::USAGE_ERROR, "unknown option --fast"},
      {{"load", std::string(5000, 'a')}, K::USAGE_ERROR, "too long"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.arguments)
      shown += a + " ";
    // The joined arguments appear in every failure from this case.
    SCOPED_TRACE(shown);
    WallctlRequest request = parse_wallctl_arguments(c.arguments, "/home/op");
    // Kind is checked first because the other fields mean something only for the right kind. Being
    // an ASSERT, a wrong kind ends the whole test.
    ASSERT_EQ(request.kind, c.kind) << request.problem;
    if (c.kind == K::SEND) {
      EXPECT_EQ(request.line, c.line);
      EXPECT_EQ(request.folder, c.folder);
      EXPECT_EQ(request.wait, c.wait);
    } else if (c.kind == K::HELP) {
      EXPECT_EQ(request.help_topic, c.line);
    } else {
      // The problem only has to contain the fragment, so the wording around it is free.
      EXPECT_NE(request.problem.find(c.line), std::string::npos) << request.problem;
    }
  }
}

// Each entry in CONTROL_COMMANDS must have its usage in the full help and in its own help,
// followed by at least one indented line. An unknown word gives an empty string.
TEST(WallctlArguments, HelpDescribesEveryCommand) {
  std::string help = wallctl_help();
  for (const ControlCommand &command : CONTROL_COMMANDS) {
    SCOPED_TRACE(command.word);
    EXPECT_NE(help.find(command.usage), std::string::npos);
    std::string one = wallctl_command_help(command.word);
    // The usage line and at least one line of description.
    EXPECT_NE(one.find(command.usage), std::string::npos);
    EXPECT_NE(one.find("\n  "), std::string::npos) << one;
  }
  EXPECT_EQ(wallctl_command_help("frobnicate"), "");
}
