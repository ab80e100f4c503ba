#include "log.h"

#include "../protocol/link.h"
#include "settings.h"
#include "shutdown.h"

#include <cstdarg>
#include <cstdio>

namespace {
int link_socket = -1;
constexpr int LOG_BUFFER = 1024;

// Formats into buffer; vsnprintf cuts a long message to fit and always terminates it.
void formatMessage(char *buffer, const char *format, va_list args) {
  if (std::vsnprintf(buffer, LOG_BUFFER, format, args) < 0)
    buffer[0] = '\0';
}

void writeMessage(const char *message) {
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
  std::fputs(message, stderr);
  std::fflush(stderr);
  if (rank == 0) {
    sendText(link_socket, message);
    sendText(link_socket, "Exit...");
  }
  end(-1);
}
