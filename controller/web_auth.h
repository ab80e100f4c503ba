// Who may use the web control: one random token a start, written to web.token (mode 0600)
// and given to the operator in the page's address. A request carries it as the page's
// `?token=`, as the cookie the page then sets, or as an `Authorization: Bearer` header.
#pragma once

#include <string>

inline constexpr const char *WEB_TOKEN_FILE = "web.token";

// A new token: 32 random bytes from the kernel, as 64 lowercase hex digits; empty when the
// kernel gave none.
std::string web_token_new();

// Writes the token to `path` with mode 0600 (an older file is replaced whole, whatever its
// mode was). Returns false with the reason.
bool web_token_write(const char *path, const std::string &token, std::string &reason);

// Whether `given` is the token, in a time that does not depend on where they differ. An empty
// token matches nothing.
bool web_token_equal(const std::string &token, const std::string &given);

// The token of an "Authorization: Bearer TOKEN" header value, or empty.
std::string web_bearer_token(const char *authorization);

// The value of cookie `name` in a Cookie header value, or empty.
std::string web_cookie_value(const char *cookie_header, const std::string &name);
