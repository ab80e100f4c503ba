#include "job_output.h"

#include "activity_log.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

static constexpr size_t KEPT_ERROR_LINES = 8;
static constexpr size_t LONGEST_LINE = 4096; // a longer line is shown in pieces of this size

namespace {
struct Stream {
  int fd = -1;
  int ours;        // our own descriptor the bytes are passed on to
  bool errors;     // its lines go to the log in red
  guint watch = 0; // the main loop's watch on fd
  std::string partial;
};
} // namespace

static Stream streams[2] = {{-1, STDOUT_FILENO, false, 0, {}}, {-1, STDERR_FILENO, true, 0, {}}};
static std::deque<std::string> last_errors;

static void pass_on(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return; // our own output is gone: the bytes still reach the log
    data += n;
    size -= static_cast<size_t>(n);
  }
}

static void error_line(const std::string &line) {
  log_append((line + "\n").c_str(), LOG_FAILURE);
  last_errors.push_back(line);
  if (last_errors.size() > KEPT_ERROR_LINES)
    last_errors.pop_front();
}

static void take_lines(Stream &stream, const char *data, size_t size) {
  stream.partial.append(data, size);
  size_t start = 0;
  for (;;) {
    size_t end = stream.partial.find('\n', start);
    if (end == std::string::npos) {
      if (stream.partial.size() - start < LONGEST_LINE)
        break;
      end = start + LONGEST_LINE;
      error_line(stream.partial.substr(start, end - start));
      start = end;
      continue;
    }
    error_line(stream.partial.substr(start, end - start));
    start = end + 1;
  }
  stream.partial.erase(0, start);
}

static void close_stream(Stream &stream) {
  if (stream.watch != 0)
    g_source_remove(stream.watch);
  stream.watch = 0;
  if (stream.fd >= 0)
    close(stream.fd);
  stream.fd = -1;
  if (stream.errors && !stream.partial.empty())
    error_line(stream.partial);
  stream.partial.clear();
}

// Reads what is waiting on one stream. Returns false once the stream has ended (and closed).
static bool read_stream(Stream &stream) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(stream.fd, buffer, sizeof buffer);
    if (n > 0) {
      pass_on(stream.ours, buffer, static_cast<size_t>(n));
      if (stream.errors)
        take_lines(stream, buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN)
      return true;
    close_stream(stream); // end of the output, or a failed pipe
    return false;
  }
}

static gboolean on_output(gint, GIOCondition, gpointer data) {
  Stream &stream = *static_cast<Stream *>(data);
  guint watch = stream.watch;
  stream.watch = 0; // while reading, an end of the stream must not remove this source itself
  if (read_stream(stream)) {
    stream.watch = watch;
    return G_SOURCE_CONTINUE;
  }
  return G_SOURCE_REMOVE;
}

void job_output_attach(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  for (int i = 0; i < 2; ++i) {
    Stream &stream = streams[i];
    if (stream.fd >= 0) {
      read_stream(stream);
      close_stream(stream);
    }
    if (fds[i] < 0)
      continue;
    fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    stream.fd = fds[i];
    stream.watch = g_unix_fd_add(fds[i], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 on_output, &stream);
  }
}

void job_output_drain() {
  for (Stream &stream : streams)
    if (stream.fd >= 0)
      read_stream(stream);
}

int job_output_wait(int extra_fd, int ms) {
  gint64 deadline = g_get_monotonic_time() + gint64(ms) * 1000;
  for (;;) {
    pollfd fds[3] = {{extra_fd, POLLIN, 0}, {streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
    gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    int n = poll(fds, 3, left > 0 ? static_cast<int>(left) : 0);
    if (n < 0 && errno != EINTR)
      return 0;
    if (n > 0) {
      for (int i = 0; i < 2; ++i)
        if (fds[i + 1].revents != 0 && streams[i].fd >= 0)
          read_stream(streams[i]);
      if (fds[0].revents != 0)
        return 1;
    }
    if (g_get_monotonic_time() >= deadline)
      return 0;
  }
}

std::vector<std::string> job_output_last_errors() {
  return std::vector<std::string>(last_errors.begin(), last_errors.end());
}

void job_output_clear_errors() { last_errors.clear(); }
