/*
 * Makes, stores and checks the web control's token. A new token is hex text of kernel random
 * bytes, written to its file atomically with owner-only mode. The token given with a request is
 * taken from a Bearer header or a named cookie and compared with the token in a loop whose length
 * depends only on the token, not on where the texts differ.
 */
#include "web_auth.h"

#include <cerrno>
#include <cstring>
#include <glib.h>
#include <sys/random.h>

std::string web_token_new() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so it is called until all 32 have arrived. An
  // interrupted call is retried, and any other failure or a zero return gives an empty token.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return "";
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  // Each byte becomes two digits, high half first: 0xA7 becomes "a7", so 32 bytes give 64
  // characters.
  for (unsigned char byte : bytes) {
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}

bool web_token_write(const char *path, const std::string &token, std::string &reason) {
  std::string text = token + "\n";
  GError *error = nullptr;
  // Written beside the old file with mode 0600 and renamed over it: the token is never
  // readable by others, not even for a moment, whatever mode an older file had.
  if (!g_file_set_contents_full(path, text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    // g_file_set_contents_full sets the error whenever it returns false, so the message is always
    // there to read.
    reason = error->message;
    g_error_free(error);
    return false;
  }
  return true;
}

bool web_token_equal(const std::string &token, const std::string &given) {
  if (token.empty())
    return false;
  // Every byte of the token is looked at, whatever the given text holds.
  unsigned difference = given.size() != token.size() ? 1u : 0u;
  for (size_t i = 0; i < token.size(); ++i) {
    unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
    difference |= static_cast<unsigned char>(token[i]) ^ other;
  }
  return difference == 0;
}

std::string web_bearer_token(const char *authorization) {
  if (authorization == nullptr)
    return "";
  static const char scheme[] = "Bearer ";
  // The scheme is matched without regard to case, so "bearer X" is accepted; "Bearer" with no
  // following space is not.
  if (g_ascii_strncasecmp(authorization, scheme, sizeof scheme - 1) != 0)
    return "";
  const char *value = authorization + sizeof scheme - 1;
  // Extra spaces after the scheme and trailing spaces or tabs are removed; anything inside the
  // token is kept.
  while (*value == ' ')
    ++value;
  std::string token(value);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
    token.pop_back();
  return token;
}

// Splits the header on ';', drops leading blanks, and returns the value of the first pair whose
// name matches exactly. In "a=1; wall_token_8080=xyz", the name "wall_token_8080" gives "xyz". A
// pair without '=' is skipped.
std::string web_cookie_value(const char *cookie_header, const std::string &name) {
  if (cookie_header == nullptr)
    return "";
  std::string header(cookie_header);
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos)
      end = header.size();
    std::string pair = header.substr(start, end - start);
    size_t first = pair.find_first_not_of(" \t");
    if (first != std::string::npos) {
      pair.erase(0, first);
      size_t equals = pair.find('=');
      if (equals != std::string::npos && pair.compare(0, equals, name) == 0 &&
          equals == name.size())
        return pair.substr(equals + 1);
    }
    start = end + 1;
  }
  return "";
}
