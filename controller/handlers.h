// The GTK signal handlers that project2.glade names, and their connection.
#pragma once

// Connects the twenty handler names of the interface file, each to every signal naming it.
void connect_handlers();
