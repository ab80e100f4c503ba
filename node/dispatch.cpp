#include "dispatch.h"

#include "../protocol/commands.h"
#include "../protocol/stage_times.h"
#include "../protocol/view_command.h"
#include "command_wake.h"
#include "image_buffer.h"
#include "log.h"
#include "machine_picture.h"
#include "picture_preload.h"
#include "pyramid.h"
#include "quiet_wait.h"
#include "relay.h"
#include "settings.h"
#include "shutdown.h"
#include "status_report.h"
#include "view_state.h"
#include "wall_capture.h"
#include "window.h"
#include "zoom_bound.h"

#include <cstring>
#include <mpi.h>
#include <sched.h>
#include <vector>

namespace {
constexpr int SPIN_TURNS = 200;   // tests of a broadcast before the first nap
char net_data[TEXT_MAX + 1] = ""; // the current command's argument (relay only)
std::vector<char> file_name;      // the image path of the last load, received by every process

// A broadcast from the relay that waits without spinning: MPICH's blocking broadcast keeps a
// core busy for as long as a tile waits for the next command. Every process uses this same
// non-blocking kind, since blocking and non-blocking broadcasts do not match each other.
// The first broadcast of a command (`opens`) is the one a tile waits for between commands: it
// sleeps until the relay announces the command, once the relay has posted its broadcast.
void broadcast(void *data, int count, MPI_Datatype type, bool opens = false) {
  if (opens && rank != 0) {
    commandWakeWait();
    stageMark("tile.woken", rank);
  }
  MPI_Request request;
  MPI_Ibcast(data, count, type, 0, MPI_COMM_WORLD, &request);
  if (opens && rank == 0) {
    commandWakeAnnounce();
    stageMark("relay.announced");
  }
  // The data is on its way: a short spin takes it sooner than the first nap would.
  for (int turn = 0; turn < SPIN_TURNS; ++turn) {
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done)
      return;
    sched_yield();
  }
  waitQuietly([&request] {
    // A broadcast takes several turns of MPI's progress engine once its data has come:
    // take a few at each wake-up rather than one per nap.
    for (int turn = 0; turn < 4; ++turn) {
      int done = 0;
      MPI_Test(&request, &done, MPI_STATUS_IGNORE);
      if (done)
        return true;
    }
    return false;
  });
}

// The highest zoom: the relay's latest report from the tiles, the same on every process.
double zoom_bound = 10.0;
void agreeZoomBound() {
  double bound = rank == 0 ? heardZoomBound(zoom_bound) : 0.0;
  broadcast(&bound, 1, MPI_DOUBLE);
  if (bound >= 10.0)
    zoom_bound = bound;
}

void loadImage() {
  int file_name_size = 0;
  if (rank == 0)
    file_name_size = static_cast<int>(std::strlen(net_data)) + 1;
  broadcast(&file_name_size, 1, MPI_INT);
  logInfo("doCommand: File name size = %ld\n", static_cast<long>(file_name_size));
  if (file_name_size < 1)
    file_name_size = 1;
  file_name.assign(static_cast<size_t>(file_name_size), '\0');
  if (rank == 0)
    std::memcpy(file_name.data(), net_data, static_cast<size_t>(file_name_size));
  file_name.back() = '\0';
  broadcast(file_name.data(), file_name_size, MPI_CHAR);
  file_name.back() = '\0';
  logInfo("doCommand: File name  = %s\n", file_name.data());
  viewReset();
  if (rank == 0)
    return;
  int width = 0, height = 0;
  if (pyramidLoad(file_name.data(), width, height) == PyramidLoad::shown) {
    Texture shown{nullptr, width, height, 1};
    noteLoad(&shown);
    reportZoomBound(pyramidZoomBound());
    return;
  }
  Texture *loaded_texture = machinePictureRead(file_name.data());
  noteLoad(loaded_texture);
  if (loaded_texture) {
    pyramidForget();
    reportZoomBound(10.0);
  }
  prepareImage(loaded_texture);
}

[[noreturn]] void quit() {
  logInfo("doCommand: Good Bye\n");
  if (rank != 0)
    pyramidForget(); // its reader stops before MPI lets go of the tile cache
  if (rank == 0)
    relayQuitBroadcast(); // the relay's main thread makes the barrier and ends the process
  end(0);
}
} // namespace

void doCommand(int code) {
  logInfo("doCommand: Entered doCommand, ID = %d\n", code);
  broadcast(&code, 1, MPI_INT, true);
  logInfo("doCommand:  ID = %d\n", code);

  bool tile = rank != 0;
  switch (code) {
  case CMD_WINDOW_RESTORE:
    if (tile)
      requestWindowRestore();
    break;
  case CMD_FULL_SCREEN:
    if (tile)
      requestFullScreen();
    break;
  case CMD_ZOOM_IN:
    agreeZoomBound();
    viewZoomBy(viewNow().zoom_step);
    break;
  case CMD_ZOOM_OUT:
    viewZoomBy(-viewNow().zoom_step);
    break;
  case CMD_ZOOM_RESET:
    viewSetZoom(1.0);
    break;
  case CMD_SET_VIEW: {
    agreeZoomBound(); // a pyramid's full detail may lie beyond zoom 10, as for a zoom in
    // The relay reads the view; [0] says whether the text held one (otherwise nothing changes).
    double values[4] = {0.0, 1.0, 0.0, 0.0};
    if (rank == 0 && parseViewArgument(net_data, values[1], values[2], values[3]))
      values[0] = 1.0;
    broadcast(values, 4, MPI_DOUBLE);
    if (values[0] == 1.0) {
      viewSetZoom(values[1]);
      viewSetPan(values[2], values[3]);
    } else if (rank == 0) {
      logInfo("doCommand: '%s' is no view; the view stays\n", net_data);
    }
    break;
  }
  case CMD_SET_ZOOM_STEP: {
    double step = rank == 0 ? numberValue(net_data) * 0.01 : 0.0;
    broadcast(&step, 1, MPI_DOUBLE);
    viewSetZoomStep(step);
    break;
  }
  case CMD_SET_PAN_STEP: {
    double step = rank == 0 ? numberValue(net_data) : 0.0;
    broadcast(&step, 1, MPI_DOUBLE);
    viewSetPanStep(step);
    break;
  }
  case CMD_PAN_DOWN:
    viewPanYBy(viewNow().pan_step);
    break;
  case CMD_PAN_UP:
    viewPanYBy(-viewNow().pan_step);
    break;
  case CMD_PAN_RIGHT:
    viewPanXBy(-viewNow().pan_step);
    break;
  case CMD_PAN_LEFT:
    viewPanXBy(viewNow().pan_step);
    break;
  case CMD_PAN_RESET:
    viewSetPan(0.0, 0.0);
    break;
  case CMD_LOAD_IMAGE:
    picturePreloadDrop();
    loadImage();
    break;
  case CMD_PRELOAD_IMAGE:
    picturePreload(net_data, [](void *data, int count, MPI_Datatype type) {
      broadcast(data, count, type);
    });
    break;
  case CMD_SHOW_PRELOADED:
    pictureShowPreloaded(
        net_data, [](void *data, int count, MPI_Datatype type) { broadcast(data, count, type); });
    break;
  case CMD_REPORT_STATUS:
    reportStatus(net_data);
    break;
  case CMD_CAPTURE_WALL: {
    int request = rank == 0 ? decimalValue(net_data) : 0;
    broadcast(&request, 1, MPI_INT);
    if (tile)
      requestCapture(request, sendCapture);
    else
      relayCaptures(request);
    break;
  }
  case CMD_QUIT:
    quit();
  default:
    break;
  }

  viewClampZoom(zoom_bound);
  const View now = viewNow();
  logInfo("doCommand: Pan %f %f , Zoom %f\n", now.pan_x, now.pan_y, now.zoom);
  // A picture being prepared changes nothing on the screen: no frame for it on any tile.
  if (tile && code != CMD_PRELOAD_IMAGE) {
    stageMark("tile.command", rank);
    requestFrame(hasImage() || pyramidShown());
  }
  if (tile && (code == CMD_LOAD_IMAGE || code == CMD_SHOW_PRELOADED))
    machinePictureSettle();
  logInfo("doCommand: Command #%d received", code);
}

void netCommand(char *text) {
  logInfo("netCommand: %s\n", text);
  size_t length = std::strlen(text);
  if (length > static_cast<size_t>(CODE_LENGTH)) {
    std::memcpy(net_data, text + ARGUMENT_OFFSET, length - ARGUMENT_OFFSET + 1);
    logInfo("net data = '%s'\n", net_data);
    text[CODE_LENGTH] = '\0';
  } else {
    // A text without an argument carries none: the previous command's argument is not reused.
    net_data[0] = '\0';
  }
  doCommand(decimalValue(text));
}
