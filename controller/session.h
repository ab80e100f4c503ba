// Display sessions: start, stop, the link to the relay and the operator's commands.
#pragma once

inline constexpr int CONNECT_WAIT_SECONDS = 30; // longest wait for the relay at a start

void session_start();
void session_stop();
void send_command(const char *text);
void send_zoom_step();
void send_pan_step();
void load_image();

// Listens on 127.0.0.1:port and accepts the relay's connection. The wait ends at the
// connection, when the launcher has ended, or after CONNECT_WAIT_SECONDS. Returns 1 / 0.
int open_server(int port);
// Wakes and closes the connection, then the listening socket.
void close_server();

// A descriptor of its own for the relay's connection, or -1 when no session is active. The
// recorder receives on it and closes it; the stop's shutdown ends a receive on it.
int acquire_client_socket();
