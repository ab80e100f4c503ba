// Ending a node process.
#pragma once

// Orderly shutdown with an exit status (0 after quit, 1 link failure or usage, -1 fatal).
[[noreturn]] void end(int status);

// Ends the process at once with the status, without the orderly shutdown; used where the
// library that failed leaves nothing to shut down in order (the GIF reader's outcome).
[[noreturn]] void endAtOnce(int status);

// What the orderly shutdown needs to know of start-up, told by the main thread as it happens.
void shutdownSetMainThread();     // the calling thread makes the world barrier on quit
void shutdownStartupChecked();    // the command line passed: no more ending all together
void shutdownTileWindowStarted(); // the tile window must be stopped before leaving
