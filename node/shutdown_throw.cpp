/*
 * Both ways out throw ProcessEnded, telling which one by at_once.
 */
#include "shutdown_throw.h"

#include "shutdown.h"

void end(int status) { throw ProcessEnded{status, false}; }
void endAtOnce(int status) { throw ProcessEnded{status, true}; }
