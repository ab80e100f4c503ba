// Ending a node process.
#pragma once

// Orderly shutdown with an exit status (0 after quit, 1 link failure or usage, -1 fatal).
[[noreturn]] void end(int status);

// Ends the process at once with the status, without the orderly shutdown; used where the
// library that failed leaves nothing to shut down in order (the GIF reader).
[[noreturn]] void endAtOnce(int status);
