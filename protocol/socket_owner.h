// Who owns a TCP socket on this machine, from the kernel's socket tables (/proc/net/tcp and
// tcp6): the controller accepts only its own user's relay, the relay connects only to its own
// user's controller.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

inline constexpr const char *TCP_TABLE = "/proc/net/tcp";
inline constexpr const char *TCP6_TABLE = "/proc/net/tcp6";

// The user of the IPv4 socket whose own address is `local` and whose peer is `remote`, from
// `table`; -1 when the table has no such socket or cannot be read.
long tcpSocketOwner(const sockaddr_in &local, const sockaddr_in &remote,
                    const char *table = TCP_TABLE);

// The user of the socket listening on `address` (or on every address) at its port: IPv4 from
// `table`, else a dual-stack IPv6 listener on that port from `table6`; -1 when none is found.
long tcpListenerOwner(const sockaddr_in &address, const char *table = TCP_TABLE,
                      const char *table6 = TCP6_TABLE);
