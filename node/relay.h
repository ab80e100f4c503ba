// The relay: its thread links the job to the controller and makes every broadcast; its main
// thread makes the split and the closing barrier. These hand-overs keep the relay's collective
// calls in the tiles' order: split, the broadcasts of every command, barrier.
#pragma once

void relayLoop(); // body of the relay thread; ends the process on a link failure
// A TCP connection to host:port (IPv4): the socket, or -1.
int connectToServer(int port, const char *host);

void relaySplitDone();    // main thread: the split is made, broadcasts may begin
void relayWaitForSplit(); // relay thread: before its first command
void relayWaitForQuit();  // main thread: returns once the quit code has been broadcast
[[noreturn]] void relayQuitBroadcast(); // relay thread: hands the shutdown to the main thread
