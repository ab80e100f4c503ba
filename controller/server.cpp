#include "server.h"

#include "activity_log.h"
#include "job_output.h"
#include "launcher.h"
#include "link.h"
#include "socket_owner.h"
#include "stage_times.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <glib-unix.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static constexpr int LOOK_MS = 100; // how often the wait for the relay looks at the launcher
// The relay takes whatever one receive brings as one command: texts sent closer together
// than this could reach it as one.
static constexpr gint64 SEND_GAP_US = 40000;

static int listen_socket = -1;
static int client_socket = -1;
static gint64 last_send = 0;
// Guards client_socket's lifetime against the recorder taking its own descriptor of it.
static std::mutex client_mutex;

// The wait for the relay: the listening socket's watch and the look at the launcher.
static guint accept_watch = 0, look_timer = 0;
static gint64 wait_deadline = 0;
static ServerOpened wait_done;

namespace {
struct Waiting {
  std::string text;
  SendDone done;
  bool replaceable;
};
} // namespace
static std::deque<Waiting> send_queue;
static guint send_timer = 0;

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

// Ends the wait: the sources go, and the caller hears the outcome (after a reason on failure).
static void end_wait(int ok, const std::string &reason) {
  if (accept_watch != 0)
    g_source_remove(accept_watch);
  if (look_timer != 0)
    g_source_remove(look_timer);
  accept_watch = look_timer = 0;
  if (!ok && !reason.empty())
    log_append((reason + "\n").c_str(), LOG_FAILURE);
  ServerOpened done = std::move(wait_done);
  wait_done = nullptr;
  if (done)
    done(ok);
}

// Takes the connections waiting on the listening socket. Returns true once the relay's came.
static bool take_connections() {
  for (;;) {
    int accepted = accept4(listen_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0)
      return false; // none waiting (the socket does not block), or a failed one
    if (!from_our_user(accepted)) {
      close(accepted); // and the wait for the real relay goes on
      continue;
    }
    int yes = 1;
    // Each command goes out as soon as it is sent, never held back to join the next one.
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard<std::mutex> lock(client_mutex);
    client_socket = accepted;
    last_send = 0;
    return true;
  }
}

static gboolean on_connection(gint, GIOCondition, gpointer) {
  if (take_connections())
    end_wait(1, "");
  return G_SOURCE_CONTINUE; // end_wait has removed it when the wait is over
}

static gboolean look_around(gpointer) {
  bool launcher_gone = !launcher_running();
  if (!launcher_gone && g_get_monotonic_time() < wait_deadline)
    return G_SOURCE_CONTINUE;
  // A launcher that has ended (or never started) brings no relay: one last look, after the
  // job's last output has been read (its error lines tell why).
  job_output_drain();
  if (take_connections()) {
    end_wait(1, "");
    return G_SOURCE_CONTINUE;
  }
  std::string reason;
  if (!launcher_gone) {
    reason = "The display's relay did not connect within " + std::to_string(CONNECT_WAIT_SECONDS) +
             " seconds";
  } else {
    std::string how = launcher_exit_text();
    reason = how.empty()
                 ? std::string("No display job runs whose relay could connect")
                 : "The display job ended before its relay connected (launcher " + how + ")";
  }
  end_wait(0, reason);
  return G_SOURCE_CONTINUE;
}

void open_server(int port, ServerOpened done) {
  wait_done = std::move(done);
  listen_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (listen_socket < 0) {
    end_wait(0,
             std::string("Cannot make the socket for the display's relay: ") + g_strerror(errno));
    return;
  }
  int yes = 1;
  setsockopt(listen_socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // the relay always connects to localhost
  if (bind(listen_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    int error = errno;
    std::string where =
        "Cannot listen on port " + std::to_string(port) + " for the display's relay";
    end_wait(0, error == EADDRINUSE ? where + ": another process holds the port"
                                    : where + ": " + g_strerror(error));
    return;
  }
  if (listen(listen_socket, 1) != 0) {
    end_wait(0, "Cannot listen on port " + std::to_string(port) +
                    " for the display's relay: " + g_strerror(errno));
    return;
  }
  wait_deadline = g_get_monotonic_time() + gint64(CONNECT_WAIT_SECONDS) * G_USEC_PER_SEC;
  accept_watch = g_unix_fd_add(listen_socket, G_IO_IN, on_connection, nullptr);
  look_timer = g_timeout_add(LOOK_MS, look_around, nullptr);
}

void server_abandon_wait() {
  if (wait_done)
    end_wait(0, "The wait for the display's relay was abandoned: the controller is ending");
}

void close_server() {
  if (send_timer != 0)
    g_source_remove(send_timer);
  send_timer = 0;
  std::deque<Waiting> unsent;
  unsent.swap(send_queue);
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
  for (Waiting &waiting : unsent)
    if (waiting.done)
      waiting.done(SEND_FAILED);
}

static void send_waiting();

static gboolean on_turn(gpointer) {
  send_timer = 0;
  send_waiting();
  return G_SOURCE_REMOVE;
}

// Sends the texts whose turn has come, and sets a timer for the next one.
static void send_waiting() {
  while (!send_queue.empty() && send_timer == 0) {
    gint64 since = g_get_monotonic_time() - last_send;
    if (last_send != 0 && since < SEND_GAP_US) {
      guint wait_ms = static_cast<guint>((SEND_GAP_US - since + 999) / 1000);
      send_timer = g_timeout_add(wait_ms, on_turn, nullptr);
      return;
    }
    Waiting next = std::move(send_queue.front());
    send_queue.pop_front();
    int sent = sendText(client_socket, next.text.c_str());
    stageMark("controller.sent");
    last_send = g_get_monotonic_time();
    if (next.done)
      next.done(sent ? SEND_DONE : SEND_FAILED);
  }
}

void server_send(const std::string &text, SendDone done, bool replaceable) {
  stageMark("controller.asked");
  if (replaceable && !send_queue.empty() && send_queue.back().replaceable) {
    SendDone older = std::move(send_queue.back().done);
    send_queue.back() = Waiting{text, std::move(done), true};
    if (older)
      older(SEND_REPLACED);
    return;
  }
  send_queue.push_back(Waiting{text, std::move(done), replaceable});
  if (send_timer == 0)
    send_waiting();
}

bool server_sending() { return !send_queue.empty(); }

int acquire_client_socket() {
  std::lock_guard<std::mutex> lock(client_mutex);
  if (client_socket < 0)
    return -1;
  return fcntl(client_socket, F_DUPFD_CLOEXEC, 0);
}
