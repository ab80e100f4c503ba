#include "operation_queue.h"

#include <deque>
#include <glib.h>
#include <memory>

static std::deque<Operation> waiting;
static bool running = false;
static guint next_turn = 0;

static void start_next();

static gboolean take_turn(gpointer) {
  next_turn = 0;
  start_next();
  return G_SOURCE_REMOVE;
}

static void start_next() {
  if (running || waiting.empty())
    return;
  Operation operation = std::move(waiting.front());
  waiting.pop_front();
  running = true;
  auto finished = std::make_shared<bool>(false);
  operation([finished] {
    if (*finished)
      return; // a second call would let two operations run at once
    *finished = true;
    running = false;
    // The next one from the main loop: the finishing operation's callers unwind first.
    if (!waiting.empty() && next_turn == 0)
      next_turn = g_idle_add(take_turn, nullptr);
  });
}

void operation_run(Operation operation) {
  waiting.push_back(std::move(operation));
  // With nothing under way or waiting it runs at once, as the caller's own work.
  if (!running && waiting.size() == 1 && next_turn == 0)
    start_next();
  else if (!running && next_turn == 0)
    next_turn = g_idle_add(take_turn, nullptr);
}

bool operation_busy() { return running || !waiting.empty(); }
