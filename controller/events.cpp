/*
 * Turns what happens in the controller into typed JSON events and hands each to every observer
 * that was added. Log and session-state events are built and emitted at once on the caller's
 * thread, which must be the main loop. Tile reports may come from any thread, so they wait in a
 * locked list, and one idle callback at a time delivers the batch from the GLib main loop. Until
 * an observer is added, each hook returns before building any text.
 */
#include "events.h"

#include "json_text.h"

#include <atomic>
#include <cstdio>
#include <glib.h>
#include <mutex>
#include <utility>
#include <vector>

static std::vector<EventObserver> observers; // main loop only
static std::atomic<bool> observed{false};

// Tile reports made on another thread, waiting for the main loop.
static std::mutex waiting_mutex;
static std::vector<std::string> waiting;
static bool dispatch_queued = false;
// Reports beyond this many are dropped rather than queued, but a dispatch is still scheduled for
// those already waiting.
static constexpr size_t MOST_WAITING = 1024; // 5 x 5 tiles' reports, many times over

void events_observe(EventObserver observer) {
  observers.push_back(observer);
  observed = true;
}

static void emit(const char *type, const std::string &json) {
  for (EventObserver observer : observers)
    observer(type, json);
}

void events_log(const char *text, int kind) {
  if (!observed)
    return;
  static const char *const colours[4] = {"black", "orange", "red", "brown"};
  // Kinds 0 to 2 pick their own colour; any other kind, such as -1 or 5, is shown brown.
  const char *colour = colours[kind >= 0 && kind <= 2 ? kind : 3];
  emit("log", "{\"text\":" + json_quoted(text) + ",\"colour\":\"" + colour + "\"}");
}

void events_session_state(int state) {
  if (!observed)
    return;
  static const char *const names[] = {"none", "ended", "active"};
  // A state outside 0 to 2 is reported as "none".
  emit("state",
       std::string("{\"session\":\"") + names[state >= 0 && state <= 2 ? state : 0] + "\"}");
}

static gboolean dispatch_waiting(gpointer) {
  std::vector<std::string> taken;
  {
    std::lock_guard<std::mutex> lock(waiting_mutex);
    // Taking the whole batch under the lock and emitting after releasing it keeps a reporting
    // thread from waiting on the observers.
    taken.swap(waiting);
    // Cleared under the same lock, so a report added after the swap schedules a fresh idle
    // callback.
    dispatch_queued = false;
  }
  for (const std::string &json : taken)
    emit("tile", json);
  return G_SOURCE_REMOVE;
}

void events_tile(int tile, int loads, const std::string &outcome, int width, int height) {
  if (!observed)
    return;
  std::string json = "{\"tile\":" + std::to_string(tile) + ",\"load\":" + std::to_string(loads) +
                     ",\"outcome\":" + json_quoted(outcome);
  if (outcome == "shown")
    json += ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height);
  json += "}";
  std::lock_guard<std::mutex> lock(waiting_mutex);
  if (waiting.size() < MOST_WAITING)
    waiting.push_back(std::move(json));
  // Only one idle callback is queued at a time; later reports join the batch it will take.
  if (!dispatch_queued) {
    dispatch_queued = true;
    g_idle_add(dispatch_waiting, nullptr);
  }
}
