#include "log.h"

#include "../protocol/link.h"
#include "settings.h"
#include "shutdown.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {
int link_socket = -1;
std::atomic<void (*)(LogKind, const char *)> log_listener{nullptr};
bool machine_line = false;
constexpr int LOG_BUFFER = 1024;

// Formats into buffer; vsnprintf cuts a long message to fit and always terminates it.
void formatMessage(char *buffer, const char *format, va_list args) {
  if (std::vsnprintf(buffer, LOG_BUFFER, format, args) < 0)
    buffer[0] = '\0';
}

void tellListener(LogKind kind, const char *message) {
  if (auto listener = log_listener.load())
    listener(kind, message);
}

void writeMessage(const char *message) {
  tellListener(LogKind::info, message);
  if (rank == 0) {
    sendText(link_socket, message);
  } else if (log_file) {
    // One call, so a line of the other thread never falls between prefix and text.
    std::fprintf(log_file, "P[%d]\t%s", rank, message);
    std::fflush(log_file);
  }
}
} // namespace

void logSetLink(int socket) { link_socket = socket; }
int logLink() { return link_socket; }

void logSetListener(void (*listener)(LogKind kind, const char *message)) {
  log_listener = listener;
}

void logSetMachineLine(bool on) { machine_line = on; }

void logInfo(const char *format, ...) {
  char message[LOG_BUFFER];
  va_list args;
  va_start(args, format);
  formatMessage(message, format, args);
  va_end(args);
  writeMessage(message);
}

void logFatal(const char *format, ...) {
  char message[LOG_BUFFER];
  va_list args;
  va_start(args, format);
  formatMessage(message, format, args);
  va_end(args);
  logFatalLine(message);
  end(-1);
}

void logFatalLine(const char *text) {
  char message[LOG_BUFFER];
  std::snprintf(message, sizeof message, "%s", text);
  tellListener(LogKind::fatal, message);
  // A tile on another machine than the launcher's adds where it ran: on a wall of several
  // machines the operator must tell which one.
  // One write for both lines, so that they reach the launcher together.
  char text_out[LOG_BUFFER + 320];
  int length = std::snprintf(text_out, sizeof text_out, "%s", message);
  if (rank > 0 && machine_line) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
      host[0] = '\0';
    bool line_ended = length > 0 && text_out[length - 1] == '\n';
    std::snprintf(text_out + length, sizeof text_out - static_cast<size_t>(length),
                  "%sTile %d on %s ended with the error above.\n", line_ended ? "" : "\n", rank,
                  host);
  }
  std::fputs(text_out, stderr);
  std::fflush(stderr);
  if (rank == 0) {
    sendText(link_socket, message);
    sendText(link_socket, "Exit...");
  }
}

void logError(const char *format, ...) {
  char message[LOG_BUFFER];
  va_list args;
  va_start(args, format);
  formatMessage(message, format, args);
  va_end(args);
  tellListener(LogKind::error, message);
  std::fputs(message, stderr);
  std::fflush(stderr);
}
