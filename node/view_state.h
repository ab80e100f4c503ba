// The view that every process applies commands to; written by the dispatcher only.
#pragma once

#include <atomic>

struct ViewState {
  std::atomic<double> zoom{1.0}; // 1 = the image spans the whole wall; kept within 1..10
  std::atomic<double> zoom_step{0.25};
  std::atomic<double> pan_x{0.0}; // picture offset in window pixels
  std::atomic<double> pan_y{0.0};
  std::atomic<double> pan_step{5.0};
};

extern ViewState view;

// The dispatcher: runs in every process for every command, in the same order.
// The relay passes the parsed code; a tile passes any value (the broadcast replaces it).
void doCommand(int code);

// The current command's argument (relay only), set by netCommand.
extern char net_data[];

// Parses one received command text in place and dispatches it (relay only).
void netCommand(char *text);
