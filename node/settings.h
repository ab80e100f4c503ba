// Settings of one node process: taken from the command line or fixed start values,
// written during start-up, read everywhere. The window size is window_size.h's.
#pragma once

#include <atomic>
#include <cstdio>

extern int rank;        // rank in MPI_COMM_WORLD: 0 = relay, 1 ... w*h = tile; -1 before MPI says
extern int grid_width;  // tile columns
extern int grid_height; // tile rows
extern int one_screen;  // 1: windows side by side on one screen; 0: each window full screen
extern int coord[2];    // this tile's column (0 = left) and row (0 = bottom)
extern int window_x;    // screen position of the tile window (y grows downwards)
extern int window_y;
extern FILE *log_file; // DEBUG_%02d.log of this process

// Argument count and vector as MPI initialisation left them; the tile window hands them to GLUT.
extern int node_argc;
extern char **node_argv;
