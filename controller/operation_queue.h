// The controller's operations, one at a time: a start that waits for its relay, a stop that
// waits for its job, a dialog the window shows. Whatever comes meanwhile (a button, a control
// command, a web request) waits its turn here instead of blocking the main loop.
#pragma once

#include <functional>

using OperationFinish = std::function<void()>;
using Operation = std::function<void(OperationFinish finish)>;

// Runs the operation now when none is under way, otherwise after those before it, from the
// main loop. The operation calls finish exactly once, when it is through (also later, from a
// callback of its own).
void operation_run(Operation operation);

// Whether an operation is under way or waiting.
bool operation_busy();
