/*
 * Quotes text as a JSON string after making it valid UTF-8, escaping quotes, backslashes and
 * control bytes.
 */
#include "json_text.h"

#include <cstdio>
#include <glib.h>

std::string json_quoted(const std::string &raw) {
  char *valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string out = "\"";
  for (const char *p = valid; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  g_free(valid);
  return out + "\"";
}
