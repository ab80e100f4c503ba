#include "socket_owner.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr unsigned LISTEN_STATE = 0x0A;
constexpr unsigned TIME_WAIT_STATE = 0x06; // the kernel shows these as root's, whoever had them

struct Row {
  char local[33], remote[33]; // addresses in hex as the kernel prints them
  unsigned local_port, remote_port, state;
  long uid;
};

// Reads the next socket of a table; false at its end. The header line is skipped by the
// caller.
bool nextRow(FILE *file, Row &row) {
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %ld",
                    row.local, &row.local_port, row.remote, &row.remote_port, &row.state,
                    &row.uid) == 6)
      return true;
  }
  return false;
}

// An IPv4 address as the IPv4 table prints it: the 32-bit value in memory order, in hex.
void hexAddress(const in_addr &address, char out[9]) {
  std::snprintf(out, 9, "%08X", static_cast<unsigned>(address.s_addr));
}

FILE *openTable(const char *path) {
  FILE *file = std::fopen(path, "r");
  if (file == nullptr)
    return nullptr;
  char header[512];
  if (std::fgets(header, sizeof header, file) == nullptr) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}
} // namespace

long tcpSocketOwner(const sockaddr_in &local, const sockaddr_in &remote, const char *table) {
  FILE *file = openTable(table);
  if (file == nullptr)
    return -1;
  char want_local[9], want_remote[9];
  hexAddress(local.sin_addr, want_local);
  hexAddress(remote.sin_addr, want_remote);
  long owner = -1;
  Row row;
  while (owner < 0 && nextRow(file, row)) {
    if (row.state != TIME_WAIT_STATE && row.local_port == ntohs(local.sin_port) &&
        row.remote_port == ntohs(remote.sin_port) && strcasecmp(row.local, want_local) == 0 &&
        strcasecmp(row.remote, want_remote) == 0)
      owner = row.uid;
  }
  std::fclose(file);
  return owner;
}

long tcpListenerOwner(const sockaddr_in &address, const char *table, const char *table6) {
  char want[9];
  hexAddress(address.sin_addr, want);
  unsigned port = ntohs(address.sin_port);
  long owner = -1;
  Row row;
  if (FILE *file = openTable(table)) {
    while (owner < 0 && nextRow(file, row))
      if (row.state == LISTEN_STATE && row.local_port == port &&
          (strcasecmp(row.local, want) == 0 || std::strcmp(row.local, "00000000") == 0))
        owner = row.uid;
    std::fclose(file);
  }
  if (owner >= 0)
    return owner;
  // An IPv6 listener on every address takes IPv4 connections too.
  if (FILE *file = openTable(table6)) {
    while (owner < 0 && nextRow(file, row))
      if (row.state == LISTEN_STATE && row.local_port == port &&
          std::strspn(row.local, "0") == std::strlen(row.local))
        owner = row.uid;
    std::fclose(file);
  }
  return owner;
}
