/*
 * Each text goes to events_log first, then to the installed sink, or else to stdout, flushed at
 * once.
 */
#include "activity_log.h"

#include "events.h"

#include <cstdio>

static void (*log_sink)(const char *text, int kind) = nullptr;

void log_set_sink(void (*sink)(const char *text, int kind)) { log_sink = sink; }

void log_append(const char *text, int kind) {
  events_log(text, kind);
  if (log_sink != nullptr) {
    log_sink(text, kind);
    return;
  }
  std::fputs(text, stdout);
  std::fflush(stdout);
}
