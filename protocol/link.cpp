#include "link.h"

#include "commands.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>

int sendText(int sock, const char *text) {
  size_t length = std::strlen(text);
  if (length > static_cast<size_t>(TEXT_MAX) || sock < 0)
    return 0;
  // One text is one send; the loop only finishes a send that a signal or a full socket
  // buffer cut short, so the peer still sees the text whole.
  size_t sent = 0;
  while (sent < length || length == 0) {
    ssize_t n = send(sock, text + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return 0;
    }
    sent += static_cast<size_t>(n);
    if (length == 0)
      break;
  }
  return 1;
}

int receiveText(int sock, char *buffer) {
  ssize_t n;
  do {
    n = sock < 0 ? -1 : recv(sock, buffer, TEXT_MAX, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[n] = '\0';
  return 1;
}
