#include "../protocol/commands.h"
#include "log.h"
#include "view_state.h"

#include <cstring>

char net_data[TEXT_MAX + 1] = "";

void netCommand(char *text) {
  logInfo("netCommand: %s\n", text);
  size_t length = std::strlen(text);
  if (length > static_cast<size_t>(CODE_LENGTH)) {
    std::memcpy(net_data, text + ARGUMENT_OFFSET, length - ARGUMENT_OFFSET + 1);
    logInfo("net data = '%s'\n", net_data);
    text[CODE_LENGTH] = '\0';
  } else {
    // A text without an argument carries none: the previous command's argument is not reused.
    net_data[0] = '\0';
  }
  doCommand(decimalValue(text));
}
