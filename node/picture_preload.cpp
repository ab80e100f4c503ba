#include "picture_preload.h"

#include "../protocol/commands.h"
#include "image_buffer.h"
#include "log.h"
#include "machine_picture.h"
#include "pyramid.h"
#include "zoom_bound.h"
#include "settings.h"
#include "status_report.h"
#include "swap_barrier.h"
#include "view_state.h"
#include "window.h"

#include <cstring>
#include <vector>

namespace {
Texture *prepared = nullptr; // a tile's prepared picture, taken by the next switch
} // namespace

void picturePreloadDrop() {
  if (!prepared)
    return;
  machinePictureDropPreloaded(prepared);
  prepared = nullptr;
}

void picturePreload(const char *argument, Broadcast broadcast) {
  int size = 0;
  if (rank == 0)
    size = static_cast<int>(std::strlen(argument)) + 1;
  broadcast(&size, 1, MPI_INT);
  logInfo("doCommand: File name size = %ld\n", static_cast<long>(size));
  if (size < 1)
    size = 1;
  std::vector<char> path(static_cast<size_t>(size), '\0');
  if (rank == 0)
    std::memcpy(path.data(), argument, static_cast<size_t>(size));
  path.back() = '\0';
  broadcast(path.data(), size, MPI_CHAR);
  path.back() = '\0';
  logInfo("doCommand: File name  = %s\n", path.data());
  if (rank == 0)
    return;
  picturePreloadDrop();
  // Both pictures within the allowance: the new one gets what the shown one leaves of it.
  unsigned long long limit = pictureMemoryLimit(), shown = imageBytes();
  if (limit != 0 && shown != 0)
    setTextureBytesLimit(limit > shown ? limit - shown : 1);
  textureRefusedForMemory();
  prepared = machinePicturePreload(path.data());
  setTextureBytesLimit(0);
  notePreload(prepared, !prepared && textureRefusedForMemory());
}

void pictureShowPreloaded(const char *argument, Broadcast broadcast) {
  int lead = rank == 0 ? switchLeadMs(argument) : 0;
  broadcast(&lead, 1, MPI_INT);
  viewReset();
  if (rank == 0)
    return;
  // The dispatcher asks for the switch's frame next; every tile holds it, whether or not it
  // has the picture, so that none shows alone.
  if (lead > 0)
    swapBarrierHold(framesAsked() + 1, lead * 0.001);
  Texture *texture = prepared;
  prepared = nullptr;
  if (texture) {
    machinePictureShowPreloaded(texture);
    pyramidForget(); // a whole picture takes the place of a pyramid on show
    reportZoomBound(10.0);
  }
  noteLoad(texture);
  prepareImage(texture);
}
