#include "server.h"

#include "activity_log.h"
#include "job_output.h"
#include "launcher.h"
#include "link.h"
#include "socket_owner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <glib.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static constexpr int POLL_MS = 100; // how often the wait for the relay looks around
// The relay takes whatever one receive brings as one command: texts sent closer together
// than this could reach it as one.
static constexpr gint64 SEND_GAP_US = 40000;

static int listen_socket = -1;
static int client_socket = -1;
static gint64 last_send = 0;
// Guards client_socket's lifetime against the recorder taking its own descriptor of it.
static std::mutex client_mutex;

// Waits for the listening socket to become readable. 1: a connection waits, 0: none came.
static int wait_for_relay(int sock, gint64 deadline) {
  for (;;) {
    // The job's output is read meanwhile: its error lines tell why a relay does not come.
    if (job_output_wait(sock, POLL_MS))
      return 1;
    // A launcher that has ended (or never started) will bring no relay: one last look.
    if (!launcher_running() || g_get_monotonic_time() >= deadline) {
      job_output_drain();
      pollfd ready{sock, POLLIN, 0};
      return poll(&ready, 1, 0) > 0 ? 1 : 0;
    }
  }
}

// Whether the accepted connection comes from a process of our own user.
static bool from_our_user(int sock) {
  sockaddr_in ours{}, theirs{};
  socklen_t size = sizeof ours;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&ours), &size) != 0)
    return false;
  size = sizeof theirs;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&theirs), &size) != 0)
    return false;
  // The peer's end of the connection: its address is theirs, its peer is ours.
  long owner = tcpSocketOwner(theirs, ours);
  if (owner == static_cast<long>(getuid()))
    return true;
  std::string line =
      owner < 0 ? std::string("Refused a connection whose user is unknown\n")
                : "Refused a connection from another user (uid " + std::to_string(owner) + ")\n";
  log_append(line.c_str(), LOG_FAILURE);
  return false;
}

int open_server(int port) {
  listen_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listen_socket < 0)
    return 0;
  int yes = 1;
  setsockopt(listen_socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // the relay always connects to localhost
  if (bind(listen_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return 0;
  if (listen(listen_socket, 1) != 0)
    return 0;
  gint64 deadline = g_get_monotonic_time() + gint64(CONNECT_WAIT_SECONDS) * G_USEC_PER_SEC;
  for (;;) {
    if (!wait_for_relay(listen_socket, deadline))
      return 0;
    int accepted;
    do {
      accepted = accept4(listen_socket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0)
      return 0;
    if (from_our_user(accepted)) {
      // Each command goes out as soon as it is sent, never held back to join the next one.
      setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::lock_guard<std::mutex> lock(client_mutex);
      client_socket = accepted;
      last_send = 0;
      return 1;
    }
    close(accepted); // and the wait for the real relay goes on
  }
}

void close_server() {
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    if (client_socket >= 0) {
      // shutdown wakes a receive blocked on this connection; close alone would not.
      shutdown(client_socket, SHUT_RDWR);
      close(client_socket);
      client_socket = -1;
    }
  }
  if (listen_socket >= 0) {
    close(listen_socket);
    listen_socket = -1;
  }
}

int server_send(const char *text) {
  gint64 since = g_get_monotonic_time() - last_send;
  if (last_send != 0 && since < SEND_GAP_US)
    job_output_wait(-1, static_cast<int>((SEND_GAP_US - since + 999) / 1000));
  int sent = sendText(client_socket, text);
  last_send = g_get_monotonic_time();
  return sent;
}

int acquire_client_socket() {
  std::lock_guard<std::mutex> lock(client_mutex);
  if (client_socket < 0)
    return -1;
  return fcntl(client_socket, F_DUPFD_CLOEXEC, 0);
}
