#include "launcher.h"

#include "job_output.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <glib.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// How long the launcher gets to end its job after SIGTERM before SIGKILL.
static constexpr int TERMINATE_GRACE_MS = 3000;

static pid_t launcher_pid = -1; // also the id of its process group

std::vector<std::string> split_command_line(const char *line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = '\0';
  for (const char *p = line; *p != '\0'; ++p) {
    char c = *p;
    if (quote == '\'') {
      if (c == '\'')
        quote = '\0';
      else
        word += c;
    } else if (quote == '"') {
      if (c == '"')
        quote = '\0';
      else if (c == '\\' && (p[1] == '"' || p[1] == '\\'))
        word += *++p;
      else
        word += c;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word)
        words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      if (c == '"' || c == '\'')
        quote = c;
      else if (c == '\\' && p[1] != '\0')
        word += *++p;
      else
        word += c;
    }
  }
  if (in_word)
    words.push_back(word);
  return words;
}

int launcher_start(const char *command_line, const std::vector<std::string> *environment) {
  launcher_terminate(); // a launcher of an earlier start is reaped before a new one
  std::vector<std::string> words = split_command_line(command_line);
  if (words.empty())
    return 0;
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  if (environment) {
    for (const std::string &entry : *environment)
      envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
  }

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return 0;
  // The job's standard output and error come to us through these (read ends kept).
  int output[2] = {-1, -1}, errors[2] = {-1, -1};
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
    for (int fd : {report[0], report[1], output[0], output[1], errors[0], errors[1]})
      if (fd >= 0)
        close(fd);
    return 0;
  }
  // The launcher runs without a console: it reads nothing of the controller's input.
  int no_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  long open_max = sysconf(_SC_OPEN_MAX);
  int descriptor_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {report[0], report[1], output[0], output[1], errors[0], errors[1], no_input})
      if (fd >= 0)
        close(fd);
    return 0;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the controller has other threads.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM); // a killed controller takes the launcher with it
    if (getppid() != parent)
      _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr); // the controller ignores it; the job must not
    if (no_input >= 0)
      dup2(no_input, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    // The launcher inherits no descriptor but the standard three, whoever opened them
    // (libraries, our own parent); the report pipe stays open until the exec.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < descriptor_limit; ++fd)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    execve(argv[0], argv.data(), environment ? envp.data() : environ);
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  setpgid(pid, pid); // also from here, so the group exists before anyone signals it
  close(report[1]);
  close(output[1]);
  close(errors[1]);
  if (no_input >= 0)
    close(no_input);
  job_output_clear_errors();
  job_output_attach(output[0], errors[0]);
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  launcher_pid = pid;
  if (n > 0) { // exec failed: the child has ended
    launcher_terminate();
    return 0;
  }
  return 1;
}

// Whether the launcher has ended, and how, without reaping it: WNOWAIT leaves an ended
// launcher unreaped, so its id cannot be reused before launcher_terminate has signalled the
// rest of its group. Returns 1 and fills info once it has ended.
static int launcher_ended(siginfo_t &info) {
  info = siginfo_t{};
  if (waitid(P_PID, launcher_pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return 1;
  return info.si_pid != 0 ? 1 : 0;
}

int launcher_running() {
  if (launcher_pid <= 0)
    return 0;
  siginfo_t info;
  return launcher_ended(info) ? 0 : 1;
}

std::string launcher_exit_text() {
  siginfo_t info;
  if (launcher_pid <= 0 || !launcher_ended(info) || info.si_pid == 0)
    return "";
  if (info.si_code == CLD_EXITED)
    return "exit status " + std::to_string(info.si_status);
  return "ended by signal " + std::to_string(info.si_status);
}

// Whatever is left of the job, once the launcher itself has gone or would not go.
static void reap_group() {
  kill(-launcher_pid, SIGKILL);
  while (waitpid(launcher_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  launcher_pid = -1;
}

void launcher_terminate() {
  if (launcher_pid <= 0)
    return;
  if (launcher_running()) {
    kill(-launcher_pid, SIGTERM);
    for (int waited = 0; waited < TERMINATE_GRACE_MS && launcher_running(); waited += 20)
      g_usleep(20 * 1000);
  }
  reap_group();
}

namespace {
struct Ending {
  std::function<void()> done;
  gint64 deadline;
};
} // namespace

static gboolean look_at_ending(gpointer data) {
  Ending *ending = static_cast<Ending *>(data);
  if (launcher_pid > 0 && launcher_running() && g_get_monotonic_time() < ending->deadline)
    return G_SOURCE_CONTINUE;
  if (launcher_pid > 0)
    reap_group();
  std::function<void()> done = std::move(ending->done);
  delete ending;
  done();
  return G_SOURCE_REMOVE;
}

void launcher_terminate_async(std::function<void()> done) {
  if (launcher_pid <= 0 || !launcher_running()) {
    if (launcher_pid > 0)
      reap_group();
    done();
    return;
  }
  kill(-launcher_pid, SIGTERM);
  g_timeout_add(20, look_at_ending,
                new Ending{std::move(done), g_get_monotonic_time() + TERMINATE_GRACE_MS * 1000});
}
