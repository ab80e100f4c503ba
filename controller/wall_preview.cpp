#include "wall_preview.h"

#include <glib.h>

// The tiles cannot send captures yet: every request is answered, from the main loop, with
// the reason.
void request_wall_preview(PreviewDone done) {
  auto *waiting = new PreviewDone(std::move(done));
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto *answer = static_cast<PreviewDone *>(data);
        (*answer)(false, "no preview yet");
        delete answer;
        return G_SOURCE_REMOVE;
      },
      waiting);
}
