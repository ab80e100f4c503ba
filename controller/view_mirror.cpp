/*
 * Follows the tiles' view arithmetic on a MirroredView and builds the commands that bring a
 * freshly loaded picture back to a given view. view_mirror_apply changes a view by one command
 * text. The file's `current` is the session's view: view_mirror_sent feeds it and
 * view_mirror_current reads it. view_restore_texts turns a target view into zoom-in and pan
 * commands.
 */
#include "view_mirror.h"

#include "commands.h"
#include "view_command.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

static constexpr double STEP_LIMIT = 1000; // the largest step a text may carry

void view_mirror_apply(MirroredView &view, const char *text) {
  int code = decimalValue(text);
  // A text no longer than its code has no argument, and "" is parsed instead.
  const char *argument =
      std::strlen(text) > static_cast<size_t>(CODE_LENGTH) ? text + ARGUMENT_OFFSET : "";
  switch (code) {
  case CMD_ZOOM_IN:
    view.zoom += view.zoom_step;
    break;
  case CMD_ZOOM_OUT:
    view.zoom -= view.zoom_step;
    break;
  case CMD_ZOOM_RESET:
    view.zoom = 1.0;
    break;
  case CMD_SET_ZOOM_STEP:
    // The argument is a percentage: 25 gives a step of 0.25.
    view.zoom_step = numberValue(argument) * 0.01;
    break;
  case CMD_SET_PAN_STEP:
    view.pan_step = numberValue(argument);
    break;
  case CMD_PAN_DOWN:
    view.pan_y += view.pan_step;
    break;
  case CMD_PAN_UP:
    view.pan_y -= view.pan_step;
    break;
  case CMD_PAN_RIGHT:
    // add_pan relies on these signs: a positive pan_x is reached with CMD_PAN_LEFT, and a positive
    // pan_y with CMD_PAN_DOWN.
    view.pan_x -= view.pan_step;
    break;
  case CMD_PAN_LEFT:
    view.pan_x += view.pan_step;
    break;
  case CMD_PAN_RESET:
    view.pan_x = view.pan_y = 0.0;
    break;
  case CMD_SET_VIEW:
    parseViewArgument(argument, view.zoom, view.pan_x, view.pan_y); // a bad one changes nothing
    break;
  case CMD_LOAD_IMAGE:
  case CMD_SHOW_PRELOADED:
    view.zoom = 1.0;
    view.pan_x = view.pan_y = 0.0;
    break;
  default:
    break;
  }
  // The negated test also sends NaN to 1.
  if (view.zoom > 10.0)
    view.zoom = 10.0;
  else if (!(view.zoom >= 1.0))
    view.zoom = 1.0;
}

static void add_step(std::vector<std::string> &texts, int code, double value) {
  char text[STEP_TEXT_SIZE];
  if (formatStepCommand(text, code, value))
    texts.push_back(text);
}

static void add_code(std::vector<std::string> &texts, int code) {
  char text[CODE_LENGTH + 1];
  formatCode(text, code);
  texts.push_back(text);
}

// Moves one pan coordinate by `amount` in steps of at most STEP_LIMIT pixels.
static void add_pan(std::vector<std::string> &texts, double amount, int plus, int minus) {
  double left = std::fabs(amount);
  // Each step is subtracted rounded to hundredths, and the loop ends once less than 0.005 is left.
  // For example, 2500.3 is sent as steps of 1000, 1000 and 500.3.
  while (left >= 0.005) {
    double step = std::fmin(left, STEP_LIMIT);
    add_step(texts, CMD_SET_PAN_STEP, step);
    add_code(texts, amount > 0 ? plus : minus);
    left -= std::round(step * 100) / 100;
  }
}

std::vector<std::string> view_restore_texts(const MirroredView &target) {
  std::vector<std::string> texts;
  if (!std::isfinite(target.zoom) || !std::isfinite(target.pan_x) || !std::isfinite(target.pan_y))
    return texts;
  // A single zoom-in from 1 is used: a target of 2.5 sends a step of 150, which becomes 1.5 once
  // apply scales it.
  if (target.zoom - 1.0 >= 0.00005) {
    add_step(texts, CMD_SET_ZOOM_STEP, (target.zoom - 1.0) * 100);
    add_code(texts, CMD_ZOOM_IN);
  }
  add_pan(texts, target.pan_x, CMD_PAN_LEFT, CMD_PAN_RIGHT);
  add_pan(texts, target.pan_y, CMD_PAN_DOWN, CMD_PAN_UP);
  // The target's own steps are set back only after some command has changed them.
  if (!texts.empty()) {
    add_step(texts, CMD_SET_ZOOM_STEP, target.zoom_step * 100);
    add_step(texts, CMD_SET_PAN_STEP, target.pan_step);
  }
  return texts;
}

static MirroredView current;

void view_mirror_reset() { current = MirroredView{}; }
void view_mirror_sent(const char *text) { view_mirror_apply(current, text); }
MirroredView view_mirror_current() { return current; }
