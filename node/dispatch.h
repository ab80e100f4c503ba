// The dispatcher: every process runs every command, in the same order.
#pragma once

// Runs one command. The relay passes the parsed code; a tile passes any value (the broadcast
// from the relay replaces it).
void doCommand(int code);

// Parses one received command text in place (code, then its argument) and dispatches it
// (relay only).
void netCommand(char *text);
