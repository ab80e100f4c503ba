#include "command_wake.h"

#include "log.h"
#include "settings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <mpi.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int CONNECT_WAIT_MS = 3000; // for the other machines' tiles to connect at start-up

MPI_Comm host = MPI_COMM_NULL; // the processes of this machine
MPI_Win host_window = MPI_WIN_NULL;
uint32_t *announced = nullptr;  // the machine's counter of announced commands; none: no wake-up
uint32_t consumed = 0;          // tile: commands taken so far
uint32_t heard = 0;             // a tile of another machine: commands announced on its link
int relay_link = -1;            // a tile of another machine: its connection to the relay
std::vector<int> machine_links; // relay: one connection per tile of the other machines

struct Hello {
  uint64_t token;
  int32_t rank;
};

long futex(uint32_t *word, int op, uint32_t value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

void countUp(uint32_t by) {
  __atomic_fetch_add(announced, by, __ATOMIC_SEQ_CST);
  futex(announced, FUTEX_WAKE, INT_MAX);
}

// A tile of another machine: a connection to the relay's machine, given up after a short while
// (an address that drops the connection would otherwise hold the start for minutes); -1.
int connectToRelay(const char *host_name, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host_name, nullptr, &hints, &found) != 0 || !found)
    return -1;
  sockaddr_in address;
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int link = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (link < 0)
    return -1;
  if (connect(link, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    pollfd wait{link, POLLOUT, 0};
    int failure = 0;
    socklen_t size = sizeof failure;
    if (errno != EINPROGRESS || poll(&wait, 1, CONNECT_WAIT_MS / 2) <= 0 ||
        getsockopt(link, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
      close(link);
      return -1;
    }
  }
  int flags = fcntl(link, F_GETFL);
  fcntl(link, F_SETFL, flags & ~O_NONBLOCK);
  return link;
}

// The relay: a listening socket on any address, port chosen by the system; -1 when none.
int listenForMachines(int &port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listener < 0)
    return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// The relay takes the connections of the other machines' tiles; only those that show the job's
// token count. Gives, by world rank, which of them it took.
std::vector<int> acceptMachines(int listener, int expected, uint64_t token, int processes) {
  std::vector<int> taken(static_cast<size_t>(processes), 0);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (static_cast<int>(machine_links.size()) < expected) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    pollfd wait{listener, POLLIN, 0};
    if (waited >= CONNECT_WAIT_MS ||
        poll(&wait, 1, static_cast<int>(CONNECT_WAIT_MS - waited)) <= 0)
      break;
    int link = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (link < 0)
      continue;
    Hello hello{};
    pollfd said{link, POLLIN, 0};
    if (poll(&said, 1, 1000) <= 0 ||
        recv(link, &hello, sizeof hello, MSG_WAITALL) != static_cast<ssize_t>(sizeof hello) ||
        hello.token != token || hello.rank <= 0 || hello.rank >= processes ||
        taken[static_cast<size_t>(hello.rank)]) {
      close(link);
      continue;
    }
    taken[static_cast<size_t>(hello.rank)] = 1;
    machine_links.push_back(link);
  }
  return taken;
}
} // namespace

void commandWakeStart() {
  int processes = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &processes);
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &host);
  MPI_Comm_set_errhandler(host, MPI_ERRORS_RETURN);
  int host_rank = 0;
  MPI_Comm_rank(host, &host_rank);
  // The machine's first process (its lowest rank) keeps the counter; on the relay's machine
  // that is the relay.
  int first = rank;
  MPI_Bcast(&first, 1, MPI_INT, 0, host);
  // The relay's machine shares a counter that the relay counts up.
  bool relays_machine = first == 0;
  uint32_t *counter = nullptr;
  int made = 0;
  if (relays_machine) {
    made = MPI_Win_allocate_shared(host_rank == 0 ? 64 : 0, 1, MPI_INFO_NULL, host, &counter,
                                   &host_window) == MPI_SUCCESS;
    MPI_Aint size = 0;
    int unit = 0;
    if (made && MPI_Win_shared_query(host_window, 0, &size, &unit, &counter) != MPI_SUCCESS)
      made = 0;
  }
  int all_made = 0;
  MPI_Allreduce(&made, &all_made, 1, MPI_INT, MPI_MIN, host);

  // The relay's address for the other machines' tiles: its port, host name and a token that
  // tells its tiles' connections from anything else's.
  struct Contact {
    int32_t port;
    uint64_t token;
    char host_name[256];
  } contact{};
  int listener = -1;
  if (rank == 0) {
    listener = listenForMachines(contact.port);
    contact.token = (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    if (gethostname(contact.host_name, sizeof contact.host_name - 1) != 0 || listener < 0)
      contact.port = 0;
  }
  MPI_Bcast(&contact, sizeof contact, MPI_BYTE, 0, MPI_COMM_WORLD);
  contact.host_name[sizeof contact.host_name - 1] = '\0';

  int connecting = 0;
  if (!relays_machine && contact.port > 0) {
    relay_link = connectToRelay(contact.host_name, contact.port);
    Hello hello{contact.token, rank};
    if (relay_link >= 0 && send(relay_link, &hello, sizeof hello, MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(sizeof hello)) {
      close(relay_link);
      relay_link = -1;
    }
    connecting = relay_link >= 0;
  }
  int expected = 0;
  MPI_Reduce(&connecting, &expected, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
  std::vector<int> taken(static_cast<size_t>(processes), 0);
  if (rank == 0 && listener >= 0) {
    taken = acceptMachines(listener, expected, contact.token, processes);
    close(listener);
  }
  MPI_Bcast(taken.data(), processes, MPI_INT, 0, MPI_COMM_WORLD);
  if (relay_link >= 0 && !taken[static_cast<size_t>(rank)]) {
    close(relay_link);
    relay_link = -1;
  }
  if (relays_machine && all_made)
    announced = counter;
  if (rank != 0 && !announced && relay_link < 0)
    logInfo("commandWakeStart: no wake-up for commands on this machine; waiting by polling\n");
}

void commandWakeAnnounce() {
  if (announced)
    countUp(1);
  static const char one = 1;
  for (int &link : machine_links) {
    // A tile that has gone is ended by the launcher with the whole job; until then its
    // connection is left alone.
    if (link >= 0 && send(link, &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
      close(link);
      link = -1;
    }
  }
}

void commandWakeWait() {
  if (relay_link >= 0) {
    while (heard == consumed) {
      pollfd wait{relay_link, POLLIN, 0};
      if (poll(&wait, 1, -1) < 0 && errno != EINTR)
        logFatal("commandWakeWait: poll failed (errno %d)\n", errno);
      char bytes[64];
      ssize_t got = recv(relay_link, bytes, sizeof bytes, MSG_DONTWAIT);
      if (got > 0) {
        heard += static_cast<uint32_t>(got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The relay has gone and the launcher ends the job. Until then this tile polls for
        // the broadcast.
        close(relay_link);
        relay_link = -1;
        return;
      }
    }
    ++consumed;
    return;
  }
  if (!announced)
    return;
  for (;;) {
    uint32_t now = __atomic_load_n(announced, __ATOMIC_SEQ_CST);
    if (now != consumed)
      break;
    futex(announced, FUTEX_WAIT, now);
  }
  ++consumed;
}
