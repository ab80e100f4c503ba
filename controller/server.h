// The TCP listener for the relay's connection, that connection, and the queue of texts sent on
// it. Nothing here blocks: the wait for the relay and the pause between texts are main-loop
// sources, and their outcomes come to callbacks.
#pragma once

#include <functional>
#include <string>

inline constexpr int CONNECT_WAIT_SECONDS = 30; // longest wait for the relay at a start

// Called once when the wait for the relay ends: 1 with the connection, 0 without.
using ServerOpened = std::function<void(int ok)>;

// Listens on 127.0.0.1:port and accepts the relay's connection: only from a process of the
// controller's own user; another user's connection is refused with a log line, and the wait
// goes on. The wait ends at the connection, when the launcher has ended, after
// CONNECT_WAIT_SECONDS, or at server_abandon_wait. A wait that ends without a connection says
// why in a red log line. `done` may run before this returns (a socket that cannot listen).
void open_server(int port, ServerOpened done);

// Ends a wait for the relay now, as a failure (the controller is ending).
void server_abandon_wait();

// Wakes and closes the connection, then the listening socket. Texts still waiting are not sent.
void close_server();

enum SendOutcome : int { SEND_FAILED = 0, SEND_DONE = 1, SEND_REPLACED = 2 };
using SendDone = std::function<void(SendOutcome outcome)>;

// Sends one command text on the connection when its turn comes: texts go out at least a
// moment apart, so that the relay receives each in a receive of its own, and in the order
// given. `done` hears whether it went out (it may run before this returns). A replaceable
// text still waiting at the end of the queue is dropped (SEND_REPLACED) for a newer
// replaceable one: a newer view makes an older one pointless.
void server_send(const std::string &text, SendDone done, bool replaceable = false);

// Whether texts wait for their turn.
bool server_sending();

// A descriptor of its own for the relay's connection, or -1 when there is none. The recorder
// receives on it and closes it; close_server's shutdown ends a receive on it.
int acquire_client_socket();
