// Appends 100 000 texts to the controller's log view, as a long session would (a command's
// three pieces in their colours, the main loop running between commands so the view lays
// out and scrolls), and compares the time of the last 10 000 appends with the first 10 000.
// The appends are timed on their own; the main loop's time (drawing, much of it spent
// waiting for the X server) is shown beside them.
//
// Needs an X display (e.g. xvfb-run -a bench_controller_log); runs from its own folder,
// where the build puts project2.glade.
#include "activity_log.h"
#include "interface.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

int main() {
  char *exe = g_file_read_link("/proc/self/exe", nullptr);
  char *folder = exe ? g_path_get_dirname(exe) : g_strdup(".");
  if (chdir(folder) != 0)
    std::perror(folder);
  g_free(folder);
  g_free(exe);

  char name[] = "Orvane Quellin";
  char *arguments[] = {name, nullptr};
  if (!interface_open(1, arguments)) {
    std::fprintf(stderr, "bench_controller_log: needs an X display and project2.glade\n");
    return 1;
  }
  while (gtk_events_pending())
    gtk_main_iteration();

  constexpr int total = 100000, block = 10000, texts_per_command = 3;
  struct Piece {
    const char *text;
    int kind;
  };
  const Piece pieces[texts_per_command] = {
      {"Command '", LOG_TEXT}, {"5061", LOG_VALUE}, {"' sent \n", LOG_TEXT}};
  double blocks[total / block] = {};
  using clock = std::chrono::steady_clock;
  using ms = std::chrono::duration<double, std::milli>;
  for (int b = 0; b < total / block; ++b) {
    ms appending{0}, looping{0};
    for (int i = 0; i < block; ++i) {
      const Piece &piece = pieces[(b * block + i) % texts_per_command];
      auto start = clock::now();
      log_append(piece.text, piece.kind);
      appending += clock::now() - start;
      if ((i + 1) % 30 == 0) { // ten commands, then the window catches up
        start = clock::now();
        while (gtk_events_pending())
          gtk_main_iteration();
        looping += clock::now() - start;
      }
    }
    blocks[b] = appending.count();
    std::printf("appends %6d-%6d: %8.1f ms (main loop between them %8.1f ms)\n", b * block + 1,
                (b + 1) * block, blocks[b], looping.count());
  }
  double ratio = blocks[total / block - 1] / blocks[0];
  std::printf("first %d appends: %.1f ms, last %d: %.1f ms, ratio %.2f (limit 1.5): %s\n", block,
              blocks[0], block, blocks[total / block - 1], ratio, ratio <= 1.5 ? "ok" : "SLOW");
  return ratio <= 1.5 ? 0 : 1;
}
