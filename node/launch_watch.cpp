#include "launch_watch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr auto WATCH_PERIOD = std::chrono::milliseconds(250);
constexpr int DRAIN_WAIT_MS = 1000; // for the proxy to take a last message
pid_t proxy = 0;
std::atomic<bool> leaving{false}; // endLaunch has taken over: the watch stands down
bool remote = false; // the proxy was started on this machine by ssh, not by the launcher itself

// The parent of a process, or 0 when it has gone.
pid_t parentOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *file = std::fopen(path, "r");
  if (!file)
    return 0;
  char line[1024];
  size_t got = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  line[got] = '\0';
  // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
  const char *after_name = nullptr;
  for (const char *p = line; *p; ++p)
    if (*p == ')')
      after_name = p;
  char state = 0;
  int parent = 0;
  if (!after_name || std::sscanf(after_name + 1, " %c %d", &state, &parent) != 2 || state == 'Z')
    return 0;
  return parent;
}

// Whether a process runs the launcher (mpiexec, mpiexec.hydra).
bool isLauncher(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  FILE *file = std::fopen(path, "r");
  if (!file)
    return false;
  char name[32] = {};
  bool launcher = std::fgets(name, sizeof name, file) && std::strncmp(name, "mpiexec", 7) == 0;
  std::fclose(file);
  return launcher;
}

// A descriptor that becomes readable when the process ends, or -1.
int pidfdOf(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Bytes written on a pipe that its reader has not taken yet (0 for anything but a pipe).
int unread(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}
} // namespace

void watchLaunch() {
  const char *link = std::getenv("PMI_FD");
  if (!link)
    return; // not started by the launcher
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(std::atoi(link), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 1)
    return;
  proxy = peer.pid;
  pid_t starter = parentOf(proxy);
  if (starter <= 0)
    return;
  remote = !isLauncher(starter);
  std::thread([starter] {
    // The watch sleeps until the proxy or what started it ends; where the system cannot tell
    // (no pidfd), it looks every WATCH_PERIOD.
    int ends[2] = {pidfdOf(proxy), pidfdOf(starter)};
    bool told = ends[0] >= 0 && ends[1] >= 0;
    for (;;) {
      if (told) {
        pollfd waits[2] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR)
          told = false;
      } else {
        std::this_thread::sleep_for(WATCH_PERIOD);
      }
      pid_t now = parentOf(proxy);
      if (leaving)
        return;
      if (now != starter) {
        // The proxy has gone, or it has lost what started it: nothing this process writes
        // reaches the controller any more. Ending the proxy makes the launcher end the job.
        if (now != 0)
          kill(proxy, SIGKILL);
        _exit(1);
      }
    }
  }).detach();
}

bool launchedOverSsh() { return remote; }

void endLaunch() {
  leaving = true;
  // A proxy of the launcher's own machine ends its job by itself when a process exits with an
  // error: the launcher sees it and ends every other process.
  if (proxy <= 0 || !remote)
    return;
  for (int waited = 0; waited < DRAIN_WAIT_MS && unread(STDOUT_FILENO) + unread(STDERR_FILENO) > 0;
       waited += 10)
    usleep(10 * 1000);
  // This process leaves with its own status: the proxy's end must not take it along.
  prctl(PR_SET_PDEATHSIG, 0);
  kill(proxy, SIGKILL);
}
