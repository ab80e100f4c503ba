// The text routines of the TCP link, the same in both programs.
#pragma once

// Sends text (without its terminating zero) on sock in one send.
// Returns 1 when sent, 0 when the text is longer than TEXT_MAX bytes or the send failed.
// A peer that has gone away never raises SIGPIPE.
int sendText(int sock, const char *text);

// One receive of at most TEXT_MAX bytes into buffer, which must have room for TEXT_MAX + 1.
// Returns 1 with the text zero-terminated, or 0 with the empty text when the receive failed
// or the peer closed the connection.
int receiveText(int sock, char *buffer);
