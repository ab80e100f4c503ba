// The node's ways out for tests and fuzzers: end() and endAtOnce() throw ProcessEnded instead
// of ending the process, so that a fatal path can be checked (or survived) by the caller.
// Code that ends this way releases what it holds before it calls them.
#pragma once

struct ProcessEnded {
  int status;
  bool at_once; // endAtOnce rather than end
};
