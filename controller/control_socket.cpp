#include "control_socket.h"

#include "activity_log.h"
#include "commands.h"
#include "control_commands.h"
#include "display_config.h"
#include "session.h"
#include "slideshow.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <glib-unix.h>
#include <list>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

static constexpr int MAX_CLIENTS = 256;
static constexpr int BUSY_RETRY_MS = 50;    // a request waits while the window is in an operation
static constexpr int STATUS_WAIT_MS = 1500; // longest wait for the tiles' reports
static constexpr int STATUS_POLL_MS = 5;
static constexpr gint64 IDLE_LIMIT_US = 60 * G_USEC_PER_SEC; // a silent client is dropped

namespace {
struct Client {
  int fd = -1;
  guint watch = 0;
  guint timer = 0;
  std::string input;
  bool at_end = false;     // the client has sent everything it will
  int status_request = -1; // a status answer waiting for the tiles' reports
  gint64 status_deadline = 0;
  gint64 last_heard = 0;
};
} // namespace

static int listener = -1;
static guint listener_watch = 0;
static ino_t our_inode = 0;
static std::list<Client *> clients;

// The first thing an operation reports makes the answer's reason.
static std::string first_error;
static void collect(NoticeKind kind, const char *message) {
  if (kind != NOTICE_INFO && first_error.empty())
    first_error = message;
}

static void drop(Client *client) {
  if (client->watch != 0)
    g_source_remove(client->watch);
  if (client->timer != 0)
    g_source_remove(client->timer);
  close(client->fd);
  clients.remove(client);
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

static std::string outcome(int ok) {
  if (ok)
    return "ok";
  return "error: " + (first_error.empty() ? std::string("failed") : first_error);
}

static bool number(const std::string &text, double &value) {
  char *end = nullptr;
  value = g_ascii_strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && std::isfinite(value);
}

static bool whole_number(const std::string &text, int &value) {
  char *end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0' || n < -1000000 || n > 1000000)
    return false;
  value = static_cast<int>(n);
  return true;
}

static std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos)
      end = line.size();
    if (end > start)
      words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

static void quit_now(Client *client) {
  answer(client, "ok");
  std::exit(0); // the start-up's exit handler ends what is left and removes the socket
}

// Carries out one line. Returns the answer, or an empty text when the answer comes later.
static std::string execute(Client *client, const std::string &line) {
  if (line.find('\0') != std::string::npos)
    return "error: the command holds a zero byte";
  std::vector<std::string> words = split_words(line);
  if (words.empty())
    return "error: empty command";
  const ControlCommand *command = find_control_command(words[0].c_str());
  if (command == nullptr)
    return "error: unknown command; commands: start, stop, load, zoom, zoom-step, pan, "
           "pan-step, bezel, fit, orient, show, next, previous, status, quit";
  std::string path;
  int count = static_cast<int>(words.size()) - 1;
  if (command->rest_of_line) {
    size_t at = line.find(command->word) + std::strlen(command->word);
    path = at < line.size() ? line.substr(at + 1) : "";
    count = path.empty() ? 0 : 1;
  }
  if (count < command->min_words || count > command->max_words ||
      (words[0] == "start" && count == 1))
    return std::string("error: usage: ") + command->usage;

  first_error.clear();
  const std::string verb = words[0];
  const std::string argument = count > 0 && !command->rest_of_line ? words[1] : "";
  if (verb == "start") {
    if (count == 0)
      return outcome(session_start(collect));
    int width = 0, height = 0, one_screen = -1;
    if (!whole_number(words[1], width) || !whole_number(words[2], height))
      return std::string("error: usage: ") + command->usage;
    if (count == 3) {
      if (words[3] != "full" && words[3] != "window")
        return std::string("error: usage: ") + command->usage;
      one_screen = words[3] == "full" ? 0 : 1;
    }
    return outcome(session_start_grid(collect, width, height, one_screen));
  }
  if (verb == "stop")
    return outcome(session_stop(collect));
  if (verb == "load")
    return outcome(session_load(collect, path.c_str()));
  if (verb == "zoom" || verb == "pan") {
    static const struct {
      const char *verb, *word;
      int code;
    } codes[] = {{"zoom", "in", CMD_ZOOM_IN},       {"zoom", "out", CMD_ZOOM_OUT},
                 {"zoom", "reset", CMD_ZOOM_RESET}, {"pan", "up", CMD_PAN_UP},
                 {"pan", "down", CMD_PAN_DOWN},     {"pan", "left", CMD_PAN_LEFT},
                 {"pan", "right", CMD_PAN_RIGHT},   {"pan", "centre", CMD_PAN_RESET},
                 {"pan", "center", CMD_PAN_RESET}};
    for (const auto &entry : codes)
      if (verb == entry.verb && argument == entry.word)
        return outcome(session_send_code(collect, entry.code));
    return std::string("error: usage: ") + command->usage;
  }
  if (verb == "zoom-step" || verb == "pan-step") {
    double value = 0;
    if (!number(argument, value) || value < STEP_MIN || value > STEP_MAX)
      return "error: " + verb + " takes a number from 0 to 1000";
    return outcome(verb == "zoom-step" ? session_zoom_step(collect, &value)
                                       : session_pan_step(collect, &value));
  }
  if (verb == "bezel" || verb == "fit" || verb == "orient") {
    // As the Configuration tab's: for the next start, and kept in display.conf.
    DisplaySettings display = display_config_current();
    bool ok = verb == "bezel" ? parseBezel((words[1] + " " + words[2]).c_str(),
                                           display.bezel_width, display.bezel_height)
              : verb == "fit" ? parseFit(argument.c_str(), display.keep)
                              : parseOrient(argument.c_str(), display.orient);
    if (!ok)
      return std::string("error: usage: ") + command->usage +
             (verb == "bezel" ? " (pixels, 0 to " + std::to_string(MAX_BEZEL) + ")" : "");
    display_config_set(display);
    return "ok";
  }
  if (verb == "show")
    return control_show(line);
  if (verb == "next")
    return control_next(line);
  if (verb == "previous")
    return control_previous(line);
  if (verb == "status") {
    int request = session_status_request();
    if (request == 0)
      return "ok " + session_status_json();
    client->status_request = request;
    client->status_deadline = g_get_monotonic_time() + gint64(STATUS_WAIT_MS) * 1000;
    return "";
  }
  // quit: as the window's, without the question
  if (!session_may_quit(collect) || !session_save_settings(collect))
    return outcome(0);
  quit_now(client);
  return "";
}

static gboolean on_client(gint fd, GIOCondition condition, gpointer data);
static void serve(Client *client);

static gboolean retry(gpointer data) {
  Client *client = static_cast<Client *>(data);
  client->timer = 0;
  serve(client);
  return G_SOURCE_REMOVE;
}

static gboolean status_ready(gpointer data) {
  Client *client = static_cast<Client *>(data);
  if (!session_status_answered(client->status_request) &&
      g_get_monotonic_time() < client->status_deadline)
    return G_SOURCE_CONTINUE;
  client->timer = 0;
  client->status_request = -1;
  if (!answer(client, "ok " + session_status_json())) {
    drop(client);
    return G_SOURCE_REMOVE;
  }
  serve(client);
  return G_SOURCE_REMOVE;
}

// Takes the client's complete lines one by one; may drop the client.
static void serve(Client *client) {
  if (client->status_request >= 0)
    return;
  if (session_busy()) {
    // The window is in an operation (in one of its dialogs): this request waits for it.
    if (client->timer == 0)
      client->timer = g_timeout_add(BUSY_RETRY_MS, retry, client);
    return;
  }
  size_t end;
  while ((end = client->input.find('\n')) != std::string::npos) {
    std::string line = client->input.substr(0, end);
    client->input.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::string reply = execute(client, line);
    if (reply.empty()) { // the answer comes when the tiles have reported
      client->timer = g_timeout_add(STATUS_POLL_MS, status_ready, client);
      return;
    }
    if (!answer(client, reply)) {
      drop(client);
      return;
    }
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
  for (Client *client : clients)
    if (client->status_request < 0 && client->timer == 0 &&
        now - client->last_heard > IDLE_LIMIT_US)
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
    client->last_heard = g_get_monotonic_time();
    client->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  on_client, client);
    clients.push_back(client);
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
