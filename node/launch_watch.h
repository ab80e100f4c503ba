// The MPI launcher's proxy on this machine: the process that started this one and serves its
// link to the launcher. The launcher ends the whole job, on every machine, when a proxy goes
// away; it ends only one machine's share when a process there exits with an error, and
// nothing at all when the ssh session that started a proxy is lost. These two close that gap.
#pragma once

// Start-up, before MPI initialisation: finds the proxy and watches, from a thread of its own,
// the process that started it. When that has gone (the launcher's ssh session to this machine
// was lost), the proxy is ended, and with it the job on every machine.
void watchLaunch();

// For a process that leaves on its own after start-up, other than through the quit command, on
// a machine the launcher reached over ssh: waits (briefly) until the proxy has taken what this
// process wrote on its standard output and error, then ends the proxy, so that the launcher
// ends the whole job. Returns at once elsewhere: on the launcher's own machine the launcher
// ends the job when a process exits with an error.
void endLaunch();

// Whether the launcher started this process's proxy over ssh (after watchLaunch).
bool launchedOverSsh();
