// wallctl: drives a running controller through its control socket.
//
//   wallctl [OPTIONS] COMMAND [ARGUMENT...]   (options before or after the command)
//   wallctl --help | wallctl help COMMAND
//
// Sends one command line to DIR/quellin.sock (DIR: the current folder), prints what follows
// "ok" on standard output and exits 0; an "error: REASON" answer puts REASON on standard error
// and exits 1, as does a controller that cannot be reached; a usage error exits 2. With
// --wait, a load returns once every tile has shown the picture (exit 0), or has refused it or
// ended (exit 1).
#include "control_commands.h"
#include "wallctl_args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

static constexpr int ANSWER_WAIT_MS = 120000; // a start may wait for its relay for a while
static constexpr int WAIT_LIMIT_MS = 600000;  // longest --wait for a load
static constexpr int WAIT_POLL_MS = 100;

static int usage(const std::string &problem) {
  std::fprintf(stderr, "wallctl: %s\n%s", problem.c_str(), wallctl_usage().c_str());
  return 2;
}

static long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// One request and its answer line on the connection; false when the controller went away.
static bool ask(int sock, const std::string &line, std::string &reply) {
  std::string request = line + "\n";
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  reply.clear();
  long long deadline = now_ms() + ANSWER_WAIT_MS;
  char c;
  for (;;) {
    pollfd ready{sock, POLLIN, 0};
    long long left = deadline - now_ms();
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0)
      return false;
    ssize_t n = recv(sock, &c, 1, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    if (c == '\n')
      return true;
    reply += c;
  }
}

// The value after "key": in a line of the controller's status, as text.
static std::string field(const std::string &json, const char *key, size_t from = 0) {
  std::string wanted = std::string("\"") + key + "\":";
  size_t at = json.find(wanted, from);
  if (at == std::string::npos)
    return "";
  at += wanted.size();
  if (json[at] == '"') {
    size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  size_t end = json.find_first_of(",}]", at);
  return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Whether the load the status counts has reached every tile; sets failure for a tile that
// refused it or ended.
static bool load_done(const std::string &status, std::string &failure) {
  if (field(status, "session") != "active") {
    failure = "the session ended before every tile had the picture";
    return true;
  }
  int loads = std::atoi(field(status, "loads").c_str());
  size_t tiles = status.find("\"tiles\":[");
  if (tiles == std::string::npos)
    return false;
  bool done = true;
  failure.clear();
  for (size_t at = status.find("{\"tile\":", tiles); at != std::string::npos;
       at = status.find("{\"tile\":", at + 1)) {
    std::string tile = field(status, "tile", at);
    std::string outcome = field(status, "outcome", at);
    size_t end = status.find('}', at);
    std::string object = status.substr(at, end - at);
    int load = std::atoi(field(object, "load").c_str());
    if (outcome == "ended") {
      if (failure.empty())
        failure = "tile " + tile + " ended";
    } else if (load < loads || outcome == "unknown" || outcome == "none") {
      done = false;
    } else if (outcome == "refused" && failure.empty()) {
      failure = "tile " + tile + " refused the picture";
    }
  }
  return done;
}

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  char *here = getcwd(nullptr, 0);
  WallctlRequest request = parse_wallctl_arguments(arguments, here != nullptr ? here : "");
  std::free(here);
  if (request.kind == WallctlRequest::USAGE_ERROR)
    return usage(request.problem);
  if (request.kind == WallctlRequest::HELP) {
    std::string text =
        request.help_topic.empty() ? wallctl_help() : wallctl_command_help(request.help_topic);
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  const char *folder = request.folder.empty() ? nullptr : request.folder.c_str();
  const std::string &line = request.line;
  const bool wait = request.wait;

  // Entering the folder keeps the socket's path short, however long the folder's is.
  if (folder != nullptr && chdir(folder) != 0) {
    std::fprintf(stderr, "cannot enter %s: %s\n", folder, std::strerror(errno));
    return 1;
  }
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, CONTROL_SOCKET);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "no controller answers in %s (%s: %s)\n", folder ? folder : ".",
                 CONTROL_SOCKET, std::strerror(errno));
    return 1;
  }
  std::string reply;
  if (!ask(sock, line, reply)) {
    std::fprintf(stderr, "the controller did not answer\n");
    return 1;
  }
  if (reply.rfind("error: ", 0) == 0) {
    std::fprintf(stderr, "%s\n", reply.c_str() + 7);
    return 1;
  }
  if (reply != "ok" && reply.rfind("ok ", 0) != 0) {
    std::fprintf(stderr, "unexpected answer: %s\n", reply.c_str());
    return 1;
  }
  if (reply.size() > 3)
    std::printf("%s\n", reply.c_str() + 3);
  if (!wait || request.command != "load")
    return 0;

  long long deadline = now_ms() + WAIT_LIMIT_MS;
  std::string status, failure;
  while (now_ms() < deadline) {
    if (!ask(sock, "status", status) || status.rfind("ok ", 0) != 0) {
      std::fprintf(stderr, "the controller did not answer\n");
      return 1;
    }
    if (load_done(status, failure)) {
      if (failure.empty())
        return 0;
      std::fprintf(stderr, "%s\n", failure.c_str());
      return 1;
    }
    usleep(WAIT_POLL_MS * 1000);
  }
  std::fprintf(stderr, "the tiles did not all report the picture in time\n");
  return 1;
}
