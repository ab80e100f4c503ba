// The launcher's standard output and error: every byte passed on to the controller's own,
// every error line shown in the log in red, the last error lines kept for reports.
#pragma once

#include <string>
#include <vector>

// Takes over the read ends of the launcher's output pipes (either may be -1) and reads them
// from the main loop from now on. Output of an earlier job still waiting is read first.
void job_output_attach(int out_fd, int err_fd);

// Reads whatever output is waiting, without blocking.
void job_output_drain();

// Waits up to ms for extra_fd (-1: none) to become readable, reading the launcher's output
// meanwhile. Returns 1 when extra_fd became readable, 0 otherwise.
int job_output_wait(int extra_fd, int ms);

// The job's last error lines, oldest first, without their line ends.
std::vector<std::string> job_output_last_errors();

// Forgets the kept error lines (at the start of a new job).
void job_output_clear_errors();
