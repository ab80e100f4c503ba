#include "relay.h"

#include "../protocol/commands.h"
#include "../protocol/link.h"
#include "../protocol/socket_owner.h"
#include "../protocol/stage_times.h"
#include "dispatch.h"
#include "log.h"
#include "shutdown.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
std::mutex relay_mutex;
std::condition_variable relay_changed;
bool split_done = false;
bool quit_broadcast = false;
} // namespace

int connectToServer(int port, const char *host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
    return -1;
  sockaddr_in address;
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  address.sin_port = htons(static_cast<uint16_t>(port));

  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0)
    return -1;
  if (connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

namespace {
// Whether the listener at the other end of the connection belongs to our own user: another
// user's program on the controller's port gets neither our log nor a say over the wall.
bool listenerIsOurs(int sock) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &size) != 0)
    return false;
  long owner = tcpListenerOwner(peer);
  if (owner == static_cast<long>(getuid()))
    return true;
  if (owner < 0)
    std::printf("connectToServer: the listener on port %d has no known user\n", LINK_PORT);
  else
    std::printf("connectToServer: the listener on port %d belongs to user %ld, not to us\n",
                LINK_PORT, owner);
  return false;
}

// The link's failures end the process only once the start-up checks have passed: a command
// line that fails them is answered by the main thread's own message and status.
[[noreturn]] void linkFailed(const char *message) {
  relayWaitForSplit();
  std::fputs(message, stdout);
  end(1);
}
} // namespace

void relayLoop() {
  int link = connectToServer(LINK_PORT, "localhost");
  if (link >= 0 && !listenerIsOurs(link)) {
    close(link);
    link = -1;
  }
  if (link < 0)
    linkFailed("Permenant NET Error [Can't connect to server] Exit\n");
  logSetLink(link);
  // Commands wait in the connection until start-up is through: the split comes before the
  // first broadcast, and the start-up's own report before the first command's.
  relayWaitForSplit();
  std::vector<char> buffer(TEXT_MAX + 1);
  while (receiveText(link, buffer.data())) {
    stageMark("relay.received");
    netCommand(buffer.data());
  }
  linkFailed("NET Error [Can't talk to server] Exit\n");
}

void relaySplitDone() {
  std::lock_guard<std::mutex> lock(relay_mutex);
  split_done = true;
  relay_changed.notify_all();
}

void relayWaitForSplit() {
  std::unique_lock<std::mutex> lock(relay_mutex);
  relay_changed.wait(lock, [] { return split_done; });
}

void relayWaitForQuit() {
  std::unique_lock<std::mutex> lock(relay_mutex);
  relay_changed.wait(lock, [] { return quit_broadcast; });
}

void relayQuitBroadcast() {
  {
    std::lock_guard<std::mutex> lock(relay_mutex);
    quit_broadcast = true;
    relay_changed.notify_all();
  }
  // The main thread now enters the barrier and ends the process; this thread receives no more.
  for (;;)
    pause();
}
