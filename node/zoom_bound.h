// The highest zoom, agreed by every process: 10, or more while a picture needs more to reach
// full detail (a pyramid). The first tile reports it to the relay after each load; at a zoom
// command the relay hands the latest report to everybody with the command.
#pragma once

// A tile after a load that showed a picture (only the first tile's report counts).
void reportZoomBound(double bound);

// The relay: the latest bound reported, or `current` when no report has come since.
double heardZoomBound(double current);
