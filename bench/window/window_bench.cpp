// Redraw cost and command-to-picture latency of the tile windows, on a private Xvfb with Mesa's
// software renderer.
//
// 1. Redraw cost: four 200 x 200 windows in this process, one per tile of a 2 x 2 wall; each
//    redraw is a draw, buffer swap and glFinish. Images of 512², 2048², 4096² and 8192²
//    pixels, at zoom 1 and at a zoomed, panned view, drawn whole with the pixel zoom and as the
//    tile draws them (the window's pixels looked up in the picture).
// 2. Window latency: this program's own tile window (the node's window thread, in process):
//    the time from a redraw request to the window's new picture, seen as an X Damage event.
// 3. Pan latency: the real node (mpiexec, 2 x 2 wall) with this program as its controller on
//    127.0.0.1:9000; the time from sending a pan command to the last tile window's new picture,
//    seen as an X Damage event on each tile window. Once with 200 x 200 windows side by side,
//    once with full-screen tiles on a 1920 x 1080 screen (the four windows overlap there, so
//    the X server keeps each window's contents apart: Composite redirection), each with a 512²
//    and an 8192² picture.
//
// Run it where port 9000 is free, e.g. inside `unshare -n sh -c 'ip link set lo up && ...'`.
// Usage: window_bench [PAVIX]   (default: the pavix built beside this program)
#include "../../node/image_buffer.h"
#include "../../node/settings.h"
#include "../../node/view_state.h"
#include "../../node/window.h"
#include "../../node/window_draw.h"

#include <GL/freeglut.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A private X server: Xvfb on the display number it picks itself.
struct XServer {
  pid_t pid = -1;
  std::string display;

  bool start(const char *screen = "1280x1024x24") {
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    pid = fork();
    if (pid == 0) {
      setsid();
      prctl(PR_SET_PDEATHSIG, SIGTERM); // goes with this program, however it ends
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char number[32] = {};
    size_t got = 0;
    pollfd wait{fds[0], POLLIN, 0};
    while (got < sizeof number - 1 && poll(&wait, 1, 30000) > 0) {
      ssize_t n = read(fds[0], number + got, 1);
      if (n <= 0 || number[got] == '\n')
        break;
      got += static_cast<size_t>(n);
    }
    close(fds[0]);
    number[got] = '\0';
    if (got == 0)
      return false;
    display = std::string(":") + number;
    return true;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~XServer() { stop(); }
};

XServer x_server;

std::vector<unsigned char> testImage(int size) {
  std::vector<unsigned char> pixels(size_t(size) * size * 4);
  unsigned state = 1;
  for (size_t i = 0; i < pixels.size(); ++i) {
    state = state * 1103515245u + 12345u;
    pixels[i] = static_cast<unsigned char>(state >> 16);
  }
  return pixels;
}

const int SIZES[] = {512, 2048, 4096, 8192};

// --- 1. Redraw cost ---------------------------------------------------------------------------

struct View {
  const char *name;
  double zoom, pan_x, pan_y;
};

// Milliseconds per redraw of one tile, averaged over the four tiles and `rounds` wall redraws.
double redrawCost(const std::vector<int> &windows, const std::vector<unsigned char> &pixels,
                  int size, const View &view, bool whole, int rounds) {
  auto drawWall = [&] {
    for (int t = 0; t < 4; ++t) {
      glutSetWindow(windows[t]);
      int column = t % 2, row = t / 2;
      setTileViewport(column, row, 200, 200);
      glDrawBuffer(GL_BACK);
      TileView tile{2, 2, column, row, 200, 200, view.zoom, view.pan_x, view.pan_y};
      if (whole)
        drawWholePicture(tile, TileImage{pixels.data(), size, size});
      else
        drawPicture(tile, DisplaySettings{}, TileImage{pixels.data(), size, size});
      glutSwapBuffers();
      glFinish();
    }
  };
  drawWall(); // warm up: shaders, buffers
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i)
    drawWall();
  return msSince(start) / (rounds * 4.0);
}

void benchRedraw(double part_cost_ms[4]) {
  int argc = 1;
  char name[] = "window_bench";
  char *argv[] = {name, nullptr};
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
  std::vector<int> windows;
  for (int t = 0; t < 4; ++t) {
    glutInitWindowSize(200, 200);
    glutInitWindowPosition(100 + (t % 2) * 200, 400 - (t / 2) * 200);
    windows.push_back(glutCreateWindow("bench"));
    glutDisplayFunc([] {});
  }
  for (int i = 0; i < 20; ++i)
    glutMainLoopEvent();

  const View views[] = {{"zoom 1", 1.0, 0.0, 0.0}, {"zoom 2.5, pan -35,20", 2.5, -35.0, 20.0}};
  std::printf("Redraw cost, 2 x 2 wall of 200 x 200 windows, ms per tile redraw "
              "(draw + swap + finish):\n");
  std::printf("  %-8s %-22s %12s %14s\n", "image", "view", "whole image", "window-sized");
  for (int i = 0; i < 4; ++i) {
    int size = SIZES[i];
    std::vector<unsigned char> pixels = testImage(size);
    for (const View &view : views) {
      int rounds = size >= 4096 ? 3 : 10;
      double whole = redrawCost(windows, pixels, size, view, true, rounds);
      double part = redrawCost(windows, pixels, size, view, false, 20);
      if (view.zoom == 1.0)
        part_cost_ms[i] = part;
      std::printf("  %5d²   %-22s %12.3f %14.3f\n", size, view.name, whole, part);
    }
  }
  std::printf("  window-sized, 8192² against 512² at zoom 1: %.2fx\n",
              part_cost_ms[3] / part_cost_ms[0]);
  for (int window : windows)
    glutDestroyWindow(window);
  glutExit(); // closes the display connection before the X server goes
}

// Throws away the X events that have arrived, re-arming the damage reports among them.
void discardEvents(Display *display, int damage_event) {
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == damage_event + XDamageNotify)
      XDamageSubtract(display, reinterpret_cast<XDamageNotifyEvent *>(&event)->damage, None, None);
  }
}

// --- 2. Window latency ------------------------------------------------------------------------

// Waits until every window in `damages` has reported new contents; milliseconds, or -1.
double waitForPictures(Display *display, int damage_event, std::vector<Damage> &damages,
                       Clock::time_point sent, double timeout_ms);
std::vector<Window> tileWindows(Display *display);

void benchWindowLatency(const double part_cost_ms[4]) {
  static char name[] = "window_bench";
  static char *args[] = {name, nullptr};
  node_argc = 1;
  node_argv = args;
  rank = 1;
  grid_width = 2;
  grid_height = 2;
  one_screen = 1;
  log_file = std::fopen("/dev/null", "w");
  std::vector<unsigned char> pixels = testImage(SIZES[3]);
  startTileWindow();

  Display *display = XOpenDisplay(nullptr);
  std::vector<Window> tiles;
  for (auto start = Clock::now(); tiles.empty() && msSince(start) < 30000; usleep(20000))
    tiles = tileWindows(display);
  if (tiles.empty()) {
    std::printf("Window latency: the window did not open\n");
    return;
  }
  int damage_event = 0, damage_error = 0;
  XDamageQueryExtension(display, &damage_event, &damage_error);
  std::vector<Damage> damages{XDamageCreate(display, tiles[0], XDamageReportNonEmpty)};
  std::printf("Request-to-picture latency of one tile window (window thread woken by eventfd):\n");
  std::printf("  %-8s %10s %10s %10s %16s\n", "image", "median", "min", "max", "median/redraw");
  for (int i : {0, 3}) {
    if (Texture *texture = newTexture(SIZES[i], SIZES[i])) {
      std::memcpy(texture->pixels, pixels.data(), static_cast<size_t>(SIZES[i]) * SIZES[i] * 4);
      prepareImage(texture);
    }
    std::vector<double> times;
    for (int n = 0; n < 40; ++n) {
      viewSetPan(n % 2 ? 0.0 : 5.0, 0.0);
      discardEvents(display, damage_event);
      auto sent = Clock::now();
      requestRedisplay();
      double ms = waitForPictures(display, damage_event, damages, sent, 2000);
      if (n >= 4 && ms >= 0) // the first redraws of an image warm up
        times.push_back(ms);
      usleep(20000);
    }
    std::sort(times.begin(), times.end());
    if (times.empty())
      continue;
    double median = times[times.size() / 2];
    std::printf("  %5d²   %8.2fms %8.2fms %8.2fms %15.2fx\n", SIZES[i], median, times.front(),
                times.back(), median / part_cost_ms[i]);
  }
  stopTileWindow();
  XCloseDisplay(display);
}

// --- 3. Command-to-picture latency ------------------------------------------------------------

struct Job {
  pid_t pid = -1;
  ~Job() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool sendText(int socket, const std::string &text) {
  return send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Drains what the relay sends back (its log lines), without waiting.
void drain(int socket) {
  char buffer[4096];
  while (recv(socket, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// The four tile windows "Zelmar [c,r]", found among the root's children.
std::vector<Window> tileWindows(Display *display) {
  std::vector<Window> found;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return found;
  for (unsigned i = 0; i < count; ++i) {
    char *title = nullptr;
    if (XFetchName(display, children[i], &title) && title) {
      if (std::strncmp(title, "Zelmar [", 8) == 0)
        found.push_back(children[i]);
      XFree(title);
    }
  }
  XFree(children);
  return found;
}

double waitForPictures(Display *display, int damage_event, std::vector<Damage> &damages,
                       Clock::time_point sent, double timeout_ms) {
  std::vector<bool> seen(damages.size(), false);
  size_t left = damages.size();
  double last = -1.0;
  int fd = ConnectionNumber(display);
  while (left > 0) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != damage_event + XDamageNotify)
        continue;
      auto *notify = reinterpret_cast<XDamageNotifyEvent *>(&event);
      XDamageSubtract(display, notify->damage, None, None);
      for (size_t i = 0; i < damages.size(); ++i)
        if (damages[i] == notify->damage && !seen[i]) {
          seen[i] = true;
          --left;
          last = msSince(sent);
        }
    }
    if (left == 0)
      break;
    double remaining = timeout_ms - msSince(sent);
    if (remaining <= 0)
      return -1.0;
    pollfd wait{fd, POLLIN, 0};
    poll(&wait, 1, static_cast<int>(remaining) + 1);
  }
  return last;
}

// The pictures of part 3, as PPM files in `directory`: noise, so that every pan changes them.
std::string writePicture(const char *directory, int size) {
  std::string path = std::string(directory) + "/bench" + std::to_string(size) + ".ppm";
  FILE *file = std::fopen(path.c_str(), "wb");
  if (!file)
    return path;
  std::fprintf(file, "P6\n%d %d\n255\n", size, size);
  std::vector<unsigned char> row(size_t(size) * 3);
  unsigned state = 7;
  for (int y = 0; y < size; ++y) {
    for (auto &b : row)
      b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 16);
    std::fwrite(row.data(), 1, row.size(), file);
  }
  std::fclose(file);
  return path;
}

// One wall of part 3: where its X server is and how its tiles open their windows.
struct LatencyWall {
  const char *name;
  const char *display;
  const char *one_screen; // "1": 200 x 200 windows side by side; "0": full screen
};

// Pan latency of the real node for a 512² and an 8192² picture on `wall`; false when the job
// could not be run. medians[0] and [1] get the two medians in ms.
bool benchLatency(const char *pavix, const char *directory, const LatencyWall &wall,
                  double medians[2]) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    std::printf("Latency: port 9000 is taken; run inside a network namespace of its own\n");
    close(listener);
    return false;
  }
  // The tile window of part 2 stays (its thread is parked): only the job's windows count.
  Display *display = XOpenDisplay(wall.display);
  if (!display) {
    close(listener);
    return false;
  }
  std::vector<Window> before = tileWindows(display);
  Job job;
  job.pid = fork();
  if (job.pid == 0) {
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(directory) != 0)
      _exit(127);
    setenv("DISPLAY", wall.display, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("mpiexec", "mpiexec", "-n", "5", pavix, "2", "2", wall.one_screen,
           static_cast<char *>(nullptr));
    _exit(127);
  }
  pollfd wait{listener, POLLIN, 0};
  if (poll(&wait, 1, 60000) <= 0) {
    std::printf("Latency: the relay did not connect\n");
    close(listener);
    XCloseDisplay(display);
    return false;
  }
  int link = accept(listener, nullptr, nullptr);
  close(listener);

  std::vector<Window> tiles;
  for (auto start = Clock::now(); tiles.size() < 4 && msSince(start) < 30000; usleep(100000)) {
    tiles = tileWindows(display);
    std::erase_if(tiles, [&](Window w) {
      return std::find(before.begin(), before.end(), w) != before.end();
    });
  }
  bool ran = tiles.size() == 4;
  if (!ran)
    std::printf("Latency: the tile windows did not open\n");
  int damage_event = 0, damage_error = 0;
  XDamageQueryExtension(display, &damage_event, &damage_error);
  std::vector<Damage> damages;
  for (Window tile : tiles)
    damages.push_back(XDamageCreate(display, tile, XDamageReportNonEmpty));
  XSync(display, False);

  if (ran)
    std::printf("Pan latency, command to the last tile's new picture, 2 x 2 wall, %s (real "
                "node):\n  %-8s %10s %10s %10s\n",
                wall.name, "image", "median", "min", "max");
  for (int k = 0; ran && k < 2; ++k) {
    int size = SIZES[k == 0 ? 0 : 3];
    sendText(link, "7061 " + std::string(directory) + "/bench" + std::to_string(size) + ".ppm");
    waitForPictures(display, damage_event, damages, Clock::now(), 120000);
    usleep(500000);
    drain(link);
    discardEvents(display, damage_event); // the load's redraws are not measured
    std::vector<double> times;
    for (int n = 0; n < 20; ++n) {
      discardEvents(display, damage_event);
      auto sent = Clock::now();
      sendText(link, n % 2 ? "6063" : "6064"); // right and back: the picture changes each time
      double ms = waitForPictures(display, damage_event, damages, sent, 10000);
      if (ms >= 0)
        times.push_back(ms);
      usleep(50000);
      drain(link);
    }
    if (times.empty()) {
      std::printf("  %5d²   no picture arrived\n", size);
      ran = false;
      break;
    }
    std::sort(times.begin(), times.end());
    medians[k] = times[times.size() / 2];
    std::printf("  %5d²   %8.2fms %8.2fms %8.2fms\n", size, medians[k], times.front(),
                times.back());
  }
  if (ran)
    std::printf("  8192² against 512²: %.2fx (target: at most 1.5x)\n", medians[1] / medians[0]);
  sendText(link, "9999");
  for (auto start = Clock::now(); msSince(start) < 20000; usleep(50000))
    if (waitpid(job.pid, nullptr, WNOHANG) == job.pid) {
      job.pid = -1;
      break;
    }
  close(link);
  XCloseDisplay(display);
  return ran;
}
} // namespace

int main(int argc, char **argv) {
  std::string pavix = argc > 1 ? argv[1] : PAVIX_PATH;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  XServer &xs = x_server;
  if (!xs.start()) {
    std::printf("Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", xs.display.c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  double part_cost_ms[4] = {};
  benchRedraw(part_cost_ms);
  benchWindowLatency(part_cost_ms);

  char directory[] = "/tmp/window-bench-XXXXXX";
  if (!mkdtemp(directory))
    return 1;
  writePicture(directory, SIZES[0]);
  writePicture(directory, SIZES[3]);
  double windowed[2] = {}, full_screen[2] = {};
  benchLatency(pavix.c_str(), directory, {"200 x 200 windows", xs.display.c_str(), "1"}, windowed);
  // Full-screen tiles on a screen of their own; the windows are redirected so that each keeps
  // (and reports) its own contents although they overlap.
  XServer screen;
  if (screen.start("1920x1080x24")) {
    Display *redirect = XOpenDisplay(screen.display.c_str());
    if (redirect) {
      XCompositeRedirectSubwindows(redirect, DefaultRootWindow(redirect),
                                   CompositeRedirectAutomatic);
      XSync(redirect, False);
      benchLatency(pavix.c_str(), directory,
                   {"full-screen 1920 x 1080 tiles", screen.display.c_str(), "0"}, full_screen);
      XCloseDisplay(redirect);
    }
    screen.stop();
  }
  std::string remove = std::string("rm -rf ") + directory;
  if (std::system(remove.c_str()) != 0)
    std::printf("could not remove %s\n", directory);
  std::fflush(stdout);
  xs.stop();
  _exit(0); // the tile window thread of part 2 is parked for good: no exit handlers under it
}
