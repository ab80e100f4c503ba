// The TCP listener for the relay's connection, and that connection.
#pragma once

inline constexpr int CONNECT_WAIT_SECONDS = 30; // longest wait for the relay at a start

// Listens on 127.0.0.1:port and accepts the relay's connection: only from a process of the
// controller's own user; another user's connection is refused with a log line, and the wait
// goes on. The wait ends at the connection, when the launcher has ended, or after
// CONNECT_WAIT_SECONDS; the job's output is read meanwhile. Returns 1 / 0.
int open_server(int port);

// Wakes and closes the connection, then the listening socket.
void close_server();

// Sends one command text on the connection. Texts go out at least a moment apart, so that the
// relay receives each in a receive of its own. Returns 1, or 0 when it could not be sent.
int server_send(const char *text);

// A descriptor of its own for the relay's connection, or -1 when there is none. The recorder
// receives on it and closes it; close_server's shutdown ends a receive on it.
int acquire_client_socket();
