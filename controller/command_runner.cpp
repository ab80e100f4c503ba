#include "command_runner.h"

#include "control_commands.h"

#include <cerrno>
#include <cstring>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The command goes through the controller's own control socket, so that it is served exactly
// as a script's: the same checks, answers, log lines and waits for the tiles.
namespace {
constexpr gint64 ANSWER_LIMIT_US = 120 * G_USEC_PER_SEC;
constexpr size_t LONGEST_ANSWER = 1 << 20;

struct Pending {
  int fd = -1;
  guint watch = 0, timer = 0;
  std::string answer;
  CommandAnswer done;
};

void finish(Pending *pending, const std::string &answer) {
  if (pending->watch != 0)
    g_source_remove(pending->watch);
  if (pending->timer != 0)
    g_source_remove(pending->timer);
  close(pending->fd);
  CommandAnswer done = std::move(pending->done);
  delete pending;
  done(answer);
}

gboolean on_answer(gint fd, GIOCondition, gpointer data) {
  Pending *pending = static_cast<Pending *>(data);
  char buffer[8192];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      return G_SOURCE_CONTINUE;
    if (n <= 0 || pending->answer.size() > LONGEST_ANSWER) {
      pending->watch = 0;
      finish(pending, "error: the controller gave no answer");
      return G_SOURCE_REMOVE;
    }
    pending->answer.append(buffer, static_cast<size_t>(n));
    size_t end = pending->answer.find('\n');
    if (end != std::string::npos) {
      pending->watch = 0;
      finish(pending, pending->answer.substr(0, end));
      return G_SOURCE_REMOVE;
    }
  }
}

gboolean on_timeout(gpointer data) {
  Pending *pending = static_cast<Pending *>(data);
  pending->timer = 0;
  finish(pending, "error: the controller gave no answer in time");
  return G_SOURCE_REMOVE;
}
} // namespace

void run_control_command(const std::string &line, CommandAnswer done) {
  if (line.find_first_of("\r\n") != std::string::npos) {
    done("error: a command is one line");
    return;
  }
  // Never waits: the socket's listener is served by this same loop.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, CONTROL_SOCKET);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    if (fd >= 0)
      close(fd);
    done("error: the control socket does not answer");
    return;
  }
  std::string text = line + "\n";
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      close(fd);
      done("error: the control socket does not answer");
      return;
    }
    sent += static_cast<size_t>(n);
  }
  Pending *pending = new Pending;
  pending->fd = fd;
  pending->done = std::move(done);
  pending->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 on_answer, pending);
  pending->timer = g_timeout_add(static_cast<guint>(ANSWER_LIMIT_US / 1000), on_timeout, pending);
}
