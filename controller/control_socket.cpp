#include "control_socket.h"

#include "activity_log.h"
#include "command_runner.h"
#include "control_commands.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

static constexpr int MAX_CLIENTS = 256;
static constexpr gint64 IDLE_LIMIT_US = 60 * G_USEC_PER_SEC; // a silent client is dropped

namespace {
struct Client {
  int fd = -1;
  guint64 id = 0;
  guint watch = 0;
  std::string input;
  bool at_end = false;      // the client has sent everything it will
  bool waiting = false;     // for the answer of its last command
  bool dispatching = false; // inside run_control_command: an answer now is taken by serve
  bool broken = false;      // an answer could not be written: to be dropped
  gint64 last_heard = 0;
};
} // namespace

static int listener = -1;
static guint listener_watch = 0;
static ino_t our_inode = 0;
static std::map<guint64, Client *> clients;
static guint64 last_id = 0;

static void drop(Client *client) {
  if (client->watch != 0)
    g_source_remove(client->watch);
  close(client->fd);
  clients.erase(client->id);
  delete client;
}

// One answer line; false (and the client is to be dropped) when it cannot be written whole.
static bool answer(Client *client, std::string line) {
  for (char &c : line)
    if (c == '\n' || c == '\r')
      c = ' ';
  line += '\n';
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n =
        send(client->fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

static void serve(Client *client);

// The answer of a client's command, now or later; the client may have gone meanwhile.
static void answered(guint64 id, const std::string &reply) {
  auto found = clients.find(id);
  if (found == clients.end())
    return;
  Client *client = found->second;
  client->waiting = false;
  if (!answer(client, reply))
    client->broken = true;
  if (client->dispatching)
    return; // serve goes on with the next line
  if (client->broken)
    drop(client);
  else
    serve(client);
}

// Takes the client's complete lines one by one, each once the last one is answered; may drop
// the client.
static void serve(Client *client) {
  if (client->waiting)
    return;
  size_t end;
  while ((end = client->input.find('\n')) != std::string::npos) {
    std::string line = client->input.substr(0, end);
    client->input.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    client->waiting = true;
    client->dispatching = true;
    guint64 id = client->id;
    run_control_command(line, [id](const std::string &reply) { answered(id, reply); });
    client->dispatching = false;
    if (client->broken) {
      drop(client);
      return;
    }
    if (client->waiting)
      return; // the answer comes later
  }
  if (client->input.size() >= static_cast<size_t>(CONTROL_LINE_MAX)) {
    answer(client, "error: the line is too long");
    drop(client);
    return;
  }
  if (client->at_end)
    drop(client);
}

static gboolean on_client(gint fd, GIOCondition, gpointer data) {
  Client *client = static_cast<Client *>(data);
  char buffer[8192];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      client->input.append(buffer, static_cast<size_t>(n));
      client->last_heard = g_get_monotonic_time();
      if (client->input.size() > static_cast<size_t>(CONTROL_LINE_MAX) * 4)
        break; // enough to look at: a line this long is refused anyway
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      break;
    client->at_end = true; // closed, or failed
    break;
  }
  bool keep_watch = !client->at_end;
  if (!keep_watch)
    client->watch = 0;
  serve(client); // may drop the client
  return keep_watch ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

static gboolean sweep(gpointer) {
  gint64 now = g_get_monotonic_time();
  std::vector<Client *> idle;
  for (const auto &[id, client] : clients)
    if (!client->waiting && now - client->last_heard > IDLE_LIMIT_US)
      idle.push_back(client);
  for (Client *client : idle)
    drop(client);
  return G_SOURCE_CONTINUE;
}

static gboolean on_connection(gint, GIOCondition, gpointer) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return G_SOURCE_CONTINUE;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
      std::string line =
          "Refused a control connection from another user (uid " + std::to_string(peer.uid) + ")\n";
      log_append(line.c_str(), LOG_FAILURE);
      close(fd);
      continue;
    }
    if (clients.size() >= static_cast<size_t>(MAX_CLIENTS)) {
      static const char busy[] = "error: too many clients\n";
      ssize_t ignored = send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      close(fd);
      continue;
    }
    Client *client = new Client;
    client->fd = fd;
    client->id = ++last_id;
    client->last_heard = g_get_monotonic_time();
    client->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  on_client, client);
    clients[client->id] = client;
  }
}

int control_socket_open(std::string &error) {
  struct stat existing {};
  if (lstat(CONTROL_SOCKET, &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error = std::string(CONTROL_SOCKET) + " exists and is not a socket";
      return 0;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, CONTROL_SOCKET);
    int connected =
        probe >= 0 ? connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) : -1;
    int connect_error = errno;
    if (probe >= 0)
      close(probe);
    if (connected == 0) {
      error = "another controller is running in this folder (its " + std::string(CONTROL_SOCKET) +
              " answers)";
      return 0;
    }
    if (connect_error != ECONNREFUSED) {
      error = std::string("cannot tell whether ") + CONTROL_SOCKET +
              " is in use: " + g_strerror(connect_error);
      return 0;
    }
    unlink(CONTROL_SOCKET); // left by a controller that has gone
  }
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    error = std::string("cannot create ") + CONTROL_SOCKET + ": " + g_strerror(errno);
    return 0;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, CONTROL_SOCKET);
  mode_t mask = umask(0177); // born 0600: nobody else may connect, not even for a moment
  int bound = bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
  int bind_error = errno;
  umask(mask);
  if (bound != 0 || listen(listener, 64) != 0) {
    error = std::string("cannot listen on ") + CONTROL_SOCKET + ": " +
            g_strerror(bound != 0 ? bind_error : errno);
    close(listener);
    listener = -1;
    return 0;
  }
  struct stat ours {};
  if (lstat(CONTROL_SOCKET, &ours) == 0)
    our_inode = ours.st_ino;
  listener_watch = g_unix_fd_add(listener, G_IO_IN, on_connection, nullptr);
  g_timeout_add_seconds(5, sweep, nullptr);
  return 1;
}

void control_socket_close() {
  if (listener < 0)
    return;
  struct stat now {};
  // Only our own: a later controller may have replaced a socket it took for stale.
  if (lstat(CONTROL_SOCKET, &now) == 0 && now.st_ino == our_inode)
    unlink(CONTROL_SOCKET);
  close(listener);
  listener = -1;
}
