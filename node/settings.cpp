/*
 * Defines the node settings with their start values, which start-up may overwrite.
 */
#include "settings.h"

int rank = -1;
int grid_width = 0;
int grid_height = 0;
int one_screen = 0;
int coord[2] = {0, 0};
int window_x = 100;
int window_y = 400;
FILE *log_file = nullptr;
int node_argc = 0;
char **node_argv = nullptr;
