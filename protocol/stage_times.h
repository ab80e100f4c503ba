// Timestamps of a command's way through the wall, for the latency benchmark
// (bench/e2e/latency_bench.py). Off unless the environment variable WALL_STAGE_TIMES names a
// folder: then every process that marks a stage appends lines "SECONDS STAGE VALUE" (the
// monotonic clock, as Python's time.monotonic reads it) to a file of its own there,
// stages.PID. Off, a mark costs one test of a flag and writes nothing anywhere.
#pragma once

// Marks that the calling process has just reached `stage` (a name without spaces); `value` is
// any number that helps to tell the marks apart (a rank, a frame).
void stageMark(const char *stage, long value = 0);
