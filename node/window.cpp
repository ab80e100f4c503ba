// The tile window: a thread of its own opens the window and runs the toolkit's event loop.
//
// freeglut is not thread-safe and its redisplay request does not wake a loop that waits on
// another thread, so every toolkit call stays on the window thread. The command thread only
// records a request and knocks on an eventfd; the window thread's loop waits (poll) on that
// eventfd and on the X connection together, takes the requests and lets glutMainLoopEvent
// handle them and the window system's events. An idle tile sleeps in poll.
#include "window.h"
#include "window_size.h"

#include "../protocol/stage_times.h"
#include "image_buffer.h"
#include "log.h"
#include "pyramid_window.h"
#include "settings.h"
#include "shutdown.h"
#include "swap_barrier.h"
#include "tile_display.h"
#include "view_state.h"
#include "wall_settings.h"
#include "window_capture.h"
#include "window_draw.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// Requests from the command thread; restore and full screen cancel each other, the later wins.
enum : unsigned {
  REQUEST_REDRAW = 1u,
  REQUEST_RESTORE = 2u,
  REQUEST_FULL_SCREEN = 4u,
  REQUEST_CAPTURE = 8u,
  REQUEST_FRAME = 16u
};
std::atomic<unsigned> requests{0};
std::atomic<int> capture_request{0}; // the number of the capture asked for last
std::atomic<void (*)(const CaptureFrame &)> capture_send{nullptr};
bool capture_due = false; // window thread: at the next frame drawn
// Commands' frames: asked for by the command thread, shown by the window thread (swap barrier).
std::atomic<unsigned> frame_asked{0};
unsigned frame_shown = 0;
int wake_fd = -1; // eventfd: written by the command thread, read by the window thread
// Window thread: whether the toolkit called display in the current turn of the loop.
bool drawn_this_turn = false;

std::atomic<std::thread::id> window_thread;
std::atomic<bool> stopped{false};
// Held by the window thread whenever it is not waiting for events; stopTileWindow takes it for
// good, so that nothing is drawn (or logged) by the window thread after it returns.
std::timed_mutex window_lock;

DisplaySettings wall_settings; // read by the window thread before its window opens

std::string display_name; // the X display this tile opens, chosen before the thread starts
Display *x_display = nullptr;
Window x_window = 0;
bool manager_full_screen = false; // a window manager that makes windows full screen (EWMH)

void post(unsigned request, unsigned cancels) {
  unsigned old = requests.load();
  while (!requests.compare_exchange_weak(old, (old & ~cancels) | request)) {
  }
  std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the eventfd readable: nothing is lost.
  ssize_t written = write(wake_fd, &one, sizeof one);
  (void)written;
}

// The X window property `name` of `window` as a list of 32-bit items of `type`.
std::vector<unsigned long> windowProperty(Window window, const char *name, Atom type) {
  std::vector<unsigned long> items;
  Atom property = XInternAtom(x_display, name, True);
  if (property == None)
    return items;
  Atom actual_type;
  int actual_format;
  unsigned long count, remaining;
  unsigned char *data = nullptr;
  if (XGetWindowProperty(x_display, window, property, 0, 4096, False, type, &actual_type,
                         &actual_format, &count, &remaining, &data) == Success &&
      data && actual_type == type && actual_format == 32) {
    auto *values = reinterpret_cast<unsigned long *>(data);
    items.assign(values, values + count);
  }
  if (data)
    XFree(data);
  return items;
}

// Whether a running window manager announces full-screen windows (_NET_WM_STATE_FULLSCREEN).
// freeglut falls back to moving the window itself otherwise, and without a manager that lands
// the window at minus its own position; this node then places it itself.
bool managerDoesFullScreen() {
  Window root = DefaultRootWindow(x_display);
  std::vector<unsigned long> check = windowProperty(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty())
    return false;
  std::vector<unsigned long> child =
      windowProperty(static_cast<Window>(check[0]), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (child.empty() || child[0] != check[0])
    return false;
  Atom full_screen = XInternAtom(x_display, "_NET_WM_STATE_FULLSCREEN", True);
  if (full_screen == None)
    return false;
  for (unsigned long atom : windowProperty(root, "_NET_SUPPORTED", XA_ATOM))
    if (atom == full_screen)
      return true;
  return false;
}

void fullScreen() {
  if (manager_full_screen) {
    glutFullScreen();
    return;
  }
  XMoveResizeWindow(x_display, x_window, 0, 0, static_cast<unsigned>(glutGet(GLUT_SCREEN_WIDTH)),
                    static_cast<unsigned>(glutGet(GLUT_SCREEN_HEIGHT)));
  XRaiseWindow(x_display, x_window);
  XFlush(x_display);
}

void restoreWindow() {
  glutReshapeWindow(windowSize().width, windowSize().height);
  glutPositionWindow(window_x, window_y);
}

// A command's frame is in the back buffer (or there is none to draw): waits for the wall.
void passFrame() {
  unsigned frame = frame_asked.load();
  if (frame == frame_shown)
    return;
  swapBarrierWait(frame);
  frame_shown = frame;
}

// Takes the command thread's requests; true when a redraw was asked of the toolkit.
bool takeRequests() {
  unsigned taken = requests.exchange(0);
  if (taken & REQUEST_RESTORE)
    restoreWindow();
  if (taken & REQUEST_FULL_SCREEN)
    fullScreen();
  if (taken & REQUEST_REDRAW)
    glutPostRedisplay();
  else if (taken & REQUEST_FRAME)
    passFrame(); // nothing to draw here: the others are not kept waiting
  if (taken & REQUEST_CAPTURE)
    capture_due = true;
  return (taken & REQUEST_REDRAW) != 0;
}

// Draws the current view and image into the back buffer.
void drawFrame() {
  const View now = viewNow();
  // The size the last reshape gave (the viewport's): asking the toolkit would cost a round
  // trip to the X server at every frame.
  const WindowSize size = windowSize();
  TileView tile{grid_width,  grid_height, coord[0],  coord[1], size.width,
                size.height, now.zoom,    now.pan_x, now.pan_y};
  glDrawBuffer(GL_BACK); // both back buffers of a stereo window: both eyes see the same
  withImage([&tile](const BufferImage &image) {
    if (!drawPyramid(tile, wall_settings))
      drawPicture(tile, wall_settings,
                  TileImage{image.pixels, image.width, image.height, image.orientation});
  });
}

// The capture asked for, from the frame in the back buffer.
void takeCapture() {
  capture_due = false;
  if (auto send = capture_send.load())
    send(captureWindow(capture_request, coord[0], coord[1]));
}

void display() {
  if (stopped)
    return;
  drawn_this_turn = true;
  bool command_frame = frame_asked.load() != frame_shown;
  if (command_frame)
    stageMark("tile.draw", rank);
  drawFrame();
  if (capture_due) // the frame about to be shown
    takeCapture();
  if (frame_asked.load() != frame_shown) {
    glFinish(); // drawn, not only queued, before the wall is told
    stageMark("tile.drawn", rank);
    passFrame();
    stageMark("tile.released", rank);
  }
  glutSwapBuffers();
  if (command_frame)
    stageMark("tile.swapped", rank);
}

void reshape(int w, int h) {
  if (stopped)
    return;
  windowResized(w, h);
  logInfo("reshape: My coord [%d,%d], grid [%d,%d], w = %d, h = %d\n", coord[0], coord[1],
          grid_width, grid_height, w, h);
  setTileViewport(coord[0], coord[1], w, h);
}

void onWindowClosed() {
  logInfo("tileWindow: the window was closed\n");
  end(0);
}

void onToolkitError(const char *format, va_list args) {
  char message[512];
  std::vsnprintf(message, sizeof message, format, args);
  logFatal("tileWindow: freeglut: %s\n", message);
}

void onToolkitWarning(const char *format, va_list args) {
  char message[512];
  std::vsnprintf(message, sizeof message, format, args);
  logInfo("tileWindow: freeglut: %s\n", message);
}

// The X server went away (or the connection broke): Xlib cannot go on, and neither can this
// tile; it ends through the node's own fatal path instead of Xlib's exit().
int onDisplayLost(Display *) { logFatal("tileWindow: the connection to the X server is lost\n"); }

void initWindow() {
  char title[64];
  std::snprintf(title, sizeof title, "Zelmar [%d,%d]", coord[0], coord[1]);
  glutInitWindowSize(windowSize().width, windowSize().height);
  glutInitWindowPosition(window_x, window_y);
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH | GLUT_STEREO);
  bool stereo = glutGet(GLUT_DISPLAY_MODE_POSSIBLE) != 0;
  logInfo("initWindow: [%d] [%d,%d]\n", rank, windowSize().width, windowSize().height);
  if (stereo) {
    logInfo("initWindow: Stereo OK -- set to quad buffer\n");
  } else {
    logInfo("initWindow: No stereo -- set to double buffer\n");
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
  }
  glutCreateWindow(title);
  logInfo("initWindow: Should have opened window\n");
  x_display = glXGetCurrentDisplay();
  x_window = glXGetCurrentDrawable();
  manager_full_screen = managerDoesFullScreen();

  glutDisplayFunc(display);
  glutReshapeFunc(reshape);
  glutCloseFunc(onWindowClosed);
  if (one_screen == 0)
    fullScreen();
}

void tileWindow() {
  window_thread = std::this_thread::get_id();
  std::unique_lock<std::timed_mutex> lock(window_lock);
  glutInitErrorFunc(onToolkitError);
  glutInitWarningFunc(onToolkitWarning);
  // The toolkit takes the display from its command line, ahead of the node's arguments.
  std::vector<char *> arguments{node_argv[0], const_cast<char *>("-display"), display_name.data()};
  arguments.insert(arguments.end(), node_argv + 1, node_argv + node_argc);
  arguments.push_back(nullptr);
  int argument_count = static_cast<int>(arguments.size()) - 1;
  glutInit(&argument_count, arguments.data());
  XSetIOErrorHandler(onDisplayLost);
  wall_settings = wallSettingsFromEnvironment();
  initWindow();
  int x_fd = ConnectionNumber(x_display);
  for (;;) {
    bool redraw = takeRequests();
    drawn_this_turn = false;
    glutMainLoopEvent();
    // A window the toolkit holds hidden or off the screen draws nothing: its frame is passed
    // at once, or the whole wall would wait for it until the barrier's bound at every command.
    if (redraw && !drawn_this_turn && !stopped)
      passFrame();
    if (capture_due && !stopped) {
      // No redraw came this turn (a window the toolkit holds hidden or off the screen draws
      // none): the frame it would show is drawn into the back buffer for the capture alone.
      drawFrame();
      takeCapture();
    }
    // XPending flushes what the loop asked of the server and reads what has arrived; events
    // already in Xlib's queue would not wake poll.
    if (XPending(x_display) > 0)
      continue;
    lock.unlock();
    pollfd waits[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR)
      logFatal("tileWindow: poll failed (errno %d)\n", errno);
    if (waits[1].revents & POLLIN) {
      stageMark("tile.window_woken", rank);
      std::uint64_t count;
      ssize_t got = read(wake_fd, &count, sizeof count);
      (void)got;
    }
    lock.lock();
    if (stopped)
      return; // stopTileWindow gave up waiting for the lock; nothing more is drawn
  }
}
} // namespace

void startTileWindow() {
  display_name = tileDisplay();
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0)
    logFatal("startTileWindow: no eventfd (errno %d)\n", errno);
  std::thread(tileWindow).detach();
}

void stopTileWindow() {
  stopped = true;
  if (std::this_thread::get_id() == window_thread.load())
    return; // the window thread itself is ending the process
  if (wake_fd >= 0)
    post(0, 0);
  // Wait for a redraw in progress to finish, then keep the lock: the window thread never
  // works again. A window thread stuck in the window system is not waited for long.
  if (!window_lock.try_lock_for(std::chrono::seconds(2)))
    logInfo("stopTileWindow: the window thread did not stop in time\n");
}

void requestRedisplay() { post(REQUEST_REDRAW, 0); }
void requestFrame(bool redraw) {
  ++frame_asked;
  post(REQUEST_FRAME | (redraw ? REQUEST_REDRAW : 0u), 0);
}
unsigned framesAsked() { return frame_asked.load(); }
void requestWindowRestore() { post(REQUEST_RESTORE, REQUEST_FULL_SCREEN); }
void requestFullScreen() { post(REQUEST_FULL_SCREEN, REQUEST_RESTORE); }
void requestCapture(int request, void (*send)(const CaptureFrame &frame)) {
  capture_request = request;
  capture_send = send;
  post(REQUEST_CAPTURE, 0);
}
