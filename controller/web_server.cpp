/*
 * Serves the wall's web control over HTTP with libsoup. web_options_take reads --web and --library
 * from the program's arguments into module state, which web_server_start later uses to write the
 * token, open the listening socket and register the handlers. Each request first passes `early`,
 * which checks the token and, for POST, the declared body length before any body is read. `handle`
 * then routes by path and method to the token redirect, the API or the page's files. Answers that
 * wait for the controller or a picture pause their message through Later, and the event stream
 * keeps each open response in event_clients for events and keep-alives.
 */
#include "web_server.h"

#include "command_runner.h"
#include "events.h"
#include "picture_library.h"
#include "wall_preview.h"
#include "web_auth.h"

#include <cstdio>
#include <cstring>
#include <gio/gio.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <list>

// Compared in `early` with the declared Content-Length, before the body is received.
static constexpr goffset MOST_BODY = 64 * 1024; // a command or a setting: a few hundred bytes
static constexpr size_t MOST_COMMAND = 4000;    // as the control socket's line
static constexpr size_t MOST_EVENT_CLIENTS = 32;
// Counted per event client against what the connection has not yet written out; passing it drops
// the client.
static constexpr size_t MOST_QUEUED = 512 * 1024; // unsent event bytes before a client is dropped
// Only "log" events are kept, the oldest going first, and each new event stream receives them at
// once.
static constexpr size_t LOG_KEPT = 400;           // log texts a newly opened page is shown
static constexpr guint KEEP_ALIVE_S = 15;
// Passed to the socket before it listens, in place of the backlog libsoup would choose.
static constexpr int LISTEN_BACKLOG = 128;

// Set by web_options_take and read once by web_server_start.
static bool web_wanted = false;
static std::string web_address = "127.0.0.1";
static guint web_port = 0;
static std::string library_option;
static bool library_given = false;

// Set in web_server_start. Until then the token is empty, and web_token_equal matches nothing
// against an empty token, so every request is refused.
static SoupServer *server = nullptr;
static std::string token;
static std::string cookie_name;

// Scans all of argv and ignores other words; a later --web or --library replaces an earlier one.
// "[::1]:8080" splits at its last colon into "[::1]" and "8080", and the brackets are then
// removed. A value with no colon is a port on 127.0.0.1.
bool web_options_take(int argc, char **argv, std::string &reason) {
  for (int i = 1; i < argc; ++i) {
    bool web = std::strcmp(argv[i], "--web") == 0;
    bool library = std::strcmp(argv[i], "--library") == 0;
    if (!web && !library)
      continue;
    if (i + 1 >= argc) {
      reason = std::string(argv[i]) + (web ? " needs [ADDR:]PORT" : " needs a folder");
      return false;
    }
    std::string value = argv[++i];
    if (library) {
      library_option = value;
      library_given = true;
      continue;
    }
    std::string address = "127.0.0.1", port = value;
    size_t colon = value.rfind(':');
    if (colon != std::string::npos) {
      address = value.substr(0, colon);
      port = value.substr(colon + 1);
      if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    }
    GInetAddress *parsed = g_inet_address_new_from_string(address.c_str());
    if (parsed == nullptr) {
      reason = "--web: " + address + " is not a numeric IP address";
      return false;
    }
    g_object_unref(parsed);
    char *end = nullptr;
    // An empty port, trailing characters such as "80x", or a number above 65535 are refused. Port
    // 0 is accepted, and the port the system picks is read back in web_server_start.
    unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number > 65535) {
      reason = "--web: the port must be a number from 0 to 65535";
      return false;
    }
    web_wanted = true;
    web_address = address;
    web_port = static_cast<guint>(number);
  }
  return true;
}

// --- answers -------------------------------------------------------------------------------

static void no_store(SoupServerMessage *message) {
  // Every answer made through `answer` carries these headers, so API results and error texts are
  // never cached or type-sniffed.
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
}

// The body is copied into the message, so the caller's string may go once this returns.
static void answer(SoupServerMessage *message, guint status, const char *type,
                   const std::string &body) {
  no_store(message);
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

static void answer_json(SoupServerMessage *message, guint status, const std::string &json) {
  answer(message, status, "application/json", json);
}

// Every error body has the form {"ok":false,"error":"..."}, with the reason quoted as JSON.
static void answer_error(SoupServerMessage *message, guint status, const std::string &reason) {
  answer_json(message, status, "{\"ok\":false,\"error\":" + json_quoted(reason) + "}");
}

// A request answered later, from the main loop: the message may have ended meanwhile (its
// client gone), and is then left alone.
namespace {
// One paused request: the message is held by a reference until answer_now, and `finished` records
// that the client went away meanwhile.
struct Later {
  SoupServerMessage *message;
  bool finished = false;
  gulong handler = 0;
};
} // namespace

static void later_finished(SoupServerMessage *, gpointer data) {
  static_cast<Later *>(data)->finished = true;
}

// Takes a reference so the message outlives the pause, connects `finished` to note an early end,
// and pauses so libsoup holds the response open after the handler returns.
static Later *answer_later(SoupServerMessage *message) {
  Later *later = new Later{message};
  g_object_ref(message);
  later->handler = g_signal_connect(message, "finished", G_CALLBACK(later_finished), later);
  soup_server_message_pause(message);
  return later;
}

// Runs `give` on the message unless it has ended, then resumes it and forgets it.
template <typename Give> static void answer_now(Later *later, Give give) {
  // The handler is disconnected before the reference is dropped, so `finished` can no longer reach
  // the deleted Later. Each Later must go through here once.
  if (!later->finished) {
    give(later->message);
    soup_server_message_unpause(later->message);
  }
  g_signal_handler_disconnect(later->message, later->handler);
  g_object_unref(later->message);
  delete later;
}

// --- who may ask ---------------------------------------------------------------------------

static bool authorised(SoupServerMessage *message, GHashTable *query, bool page) {
  // Tries the Bearer header, then the cookie. The `?token=` query is accepted only for the page
  // "/", so API addresses never need to carry the token.
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(message);
  if (web_token_equal(token,
                      web_bearer_token(soup_message_headers_get_one(headers, "Authorization"))))
    return true;
  if (web_token_equal(
          token, web_cookie_value(soup_message_headers_get_one(headers, "Cookie"), cookie_name)))
    return true;
  if (page && query != nullptr) {
    const char *given = static_cast<const char *>(g_hash_table_lookup(query, "token"));
    if (given != nullptr && web_token_equal(token, given))
      return true;
  }
  return false;
}

// Before a body is read: who asks, and how much they would send.
static void early(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *query,
                  gpointer) {
  // A refusal here stops the body from being accumulated and sets a status, which under libsoup's
  // early-handler behaviour ends the request without reaching `handle`. Requests other than POST
  // pass on unchecked once authorised.
  SoupMessageBody *body = soup_server_message_get_request_body(message);
  if (!authorised(message, query, std::strcmp(path, "/") == 0)) {
    soup_message_body_set_accumulate(body, FALSE);
    answer(message, SOUP_STATUS_UNAUTHORIZED, "text/plain", "401: a valid token is needed\n");
    return;
  }
  if (std::strcmp(soup_server_message_get_method(message), "POST") != 0)
    return;
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(message);
  goffset length = soup_message_headers_get_content_length(headers);
  // A chunked body has no length to check in advance, so it is refused with 411.
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) {
    soup_message_body_set_accumulate(body, FALSE);
    answer_error(message, SOUP_STATUS_LENGTH_REQUIRED, "a request body needs its length");
  } else if (length > MOST_BODY) {
    soup_message_body_set_accumulate(body, FALSE);
    // Closing the connection avoids reading the oversized body that the client may still send.
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                                 "close");
    answer_error(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                 "the request body is larger than " + std::to_string(MOST_BODY) + " bytes");
  }
}

// The JSON object of a POST's body, or nullptr after an error answer.
static JsonObject *body_object(SoupServerMessage *message, JsonParser *parser) {
  // The content type is looked up without its parameters, so "application/json; charset=utf-8" is
  // accepted. The object returned belongs to the parser, so callers unref the parser only after
  // they are done with it.
  const char *type = soup_message_headers_get_content_type(
      soup_server_message_get_request_headers(message), nullptr);
  if (type == nullptr || g_ascii_strcasecmp(type, "application/json") != 0) {
    answer_error(message, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "the body must be application/json");
    return nullptr;
  }
  GBytes *bytes = soup_message_body_flatten(soup_server_message_get_request_body(message));
  gsize size = 0;
  const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  GError *error = nullptr;
  // An empty body or one that is not UTF-8 fails before parsing, and its error text has no
  // details.
  bool parsed = size > 0 && g_utf8_validate(data, static_cast<gssize>(size), nullptr) &&
                json_parser_load_from_data(parser, data, static_cast<gssize>(size), &error);
  g_bytes_unref(bytes);
  if (!parsed) {
    answer_error(message, SOUP_STATUS_BAD_REQUEST,
                 std::string("the body is not valid JSON") +
                     (error != nullptr ? std::string(": ") + error->message : ""));
    if (error != nullptr)
      g_error_free(error);
    return nullptr;
  }
  JsonNode *root = json_parser_get_root(parser);
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
    answer_error(message, SOUP_STATUS_BAD_REQUEST, "the body must be a JSON object");
    return nullptr;
  }
  return json_node_get_object(root);
}

// The string member `name`, or false after an error answer.
static bool string_member(SoupServerMessage *message, JsonObject *object, const char *name,
                          std::string &value) {
  // A number, null or nested value under `name` is refused just like a missing one.
  JsonNode *node = json_object_get_member(object, name);
  if (node == nullptr || !JSON_NODE_HOLDS_VALUE(node) ||
      json_node_get_value_type(node) != G_TYPE_STRING) {
    answer_error(message, SOUP_STATUS_BAD_REQUEST,
                 std::string("the body needs \"") + name + "\" as a string");
    return false;
  }
  value = json_node_get_string(node);
  return true;
}

// --- the page ------------------------------------------------------------------------------

// The page's files, compiled in (web/wall.gresource.xml).
extern "C" void wall_web_register_resource(void);

// Only the three listed paths exist; any other path, or a resource that cannot be found, gets 404.
// The security headers are added after `answer`, joining the ones set by no_store.
static void serve_file(SoupServerMessage *message, const char *path) {
  static const struct {
    const char *path, *resource, *type;
  } files[] = {{"/", "/wall/web/index.html", "text/html; charset=utf-8"},
               {"/wall.js", "/wall/web/wall.js", "text/javascript; charset=utf-8"},
               {"/wall.css", "/wall/web/wall.css", "text/css; charset=utf-8"}};
  for (const auto &file : files) {
    if (std::strcmp(path, file.path) != 0)
      continue;
    GBytes *bytes = g_resources_lookup_data(file.resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr)
      break;
    gsize size = 0;
    const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    answer(message, SOUP_STATUS_OK, file.type, std::string(data, size));
    g_bytes_unref(bytes);
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(headers, "Content-Security-Policy",
                                 "default-src 'self'; img-src 'self' blob: data:; "
                                 "frame-ancestors 'none'");
    soup_message_headers_replace(headers, "X-Frame-Options", "DENY");
    return;
  }
  answer_error(message, SOUP_STATUS_NOT_FOUND, std::string("no such page: ") + path);
}

// The page's address with the token: it sets the cookie and goes on to the page without the
// token in the address bar.
static void enter_page(SoupServerMessage *message) {
  // The cookie's name carries the port, so pages on different ports keep separate tokens. The 303
  // to "/" loads the page again without the query, this time authorised by the cookie.
  no_store(message);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(message);
  soup_message_headers_append(
      headers, "Set-Cookie",
      (cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict").c_str());
  soup_server_message_set_redirect(message, SOUP_STATUS_SEE_OTHER, "/");
}

// --- the event stream ----------------------------------------------------------------------

namespace {
// One open event stream. Its message is held by a reference from open_events until `finished`.
struct EventClient {
  SoupServerMessage *message;
  size_t queued = 0; // bytes appended that the connection has not taken yet
  bool dropped = false;
};
} // namespace

static std::list<EventClient *> event_clients;
static std::list<std::string> log_kept; // the last log texts, as events

// Runs once, when the stream ends: removes the client, drops the reference from open_events and
// frees it.
static void event_client_gone(SoupServerMessage *, gpointer data) {
  EventClient *client = static_cast<EventClient *>(data);
  event_clients.remove(client);
  g_object_unref(client->message);
  delete client;
}

// Clamped at zero so that a write larger than the count does not wrap the unsigned value.
static void event_client_wrote(SoupServerMessage *, guint size, gpointer data) {
  EventClient *client = static_cast<EventClient *>(data);
  client->queued = size > client->queued ? 0 : client->queued - size;
}

// With 500000 bytes queued, a 30000-byte event passes 524288 and drops the client. Its socket is
// shut and its body completed, but it stays in event_clients until `finished` removes it.
// Otherwise the text is appended as a chunk, and unpausing lets libsoup write it.
static void send_to(EventClient *client, const std::string &text) {
  if (client->dropped)
    return;
  if (client->queued + text.size() > MOST_QUEUED) {
    // A client that does not read: its connection is closed rather than its backlog kept.
    client->dropped = true;
    GSocket *socket = soup_server_message_get_socket(client->message);
    if (socket != nullptr)
      g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    soup_message_body_complete(soup_server_message_get_response_body(client->message));
    soup_server_message_unpause(client->message);
    return;
  }
  client->queued += text.size();
  soup_message_body_append(soup_server_message_get_response_body(client->message), SOUP_MEMORY_COPY,
                           text.data(), text.size());
  soup_server_message_unpause(client->message);
}

static std::string event_text(const char *type, const std::string &json) {
  return std::string("event: ") + type + "\ndata: " + json + "\n\n";
}

// Iterating a copy keeps the loop valid if a client leaves event_clients during a send.
static void on_event(const char *type, const std::string &json) {
  std::string text = event_text(type, json);
  if (std::strcmp(type, "log") == 0) {
    log_kept.push_back(text);
    if (log_kept.size() > LOG_KEPT)
      log_kept.pop_front();
  }
  std::list<EventClient *> clients = event_clients; // a send may drop one
  for (EventClient *client : clients)
    send_to(client, text);
}

// An event-stream comment line, which the page ignores. It keeps idle connections open and lets a
// client that no longer reads pass MOST_QUEUED.
static gboolean keep_alive(gpointer) {
  std::list<EventClient *> clients = event_clients;
  for (EventClient *client : clients)
    send_to(client, ": still here\n\n");
  return G_SOURCE_CONTINUE;
}

// Beyond 32 open streams a new one gets 503. The body is chunked and not accumulated, so sent
// events are not kept in memory. "retry: 2000" asks the browser to reconnect after 2000 ms, and
// the kept log texts follow at once, counted against MOST_QUEUED like any later send.
static void open_events(SoupServerMessage *message) {
  if (event_clients.size() >= MOST_EVENT_CLIENTS) {
    answer_error(message, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many event streams are open");
    return;
  }
  no_store(message);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(message);
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
  EventClient *client = new EventClient{message};
  g_object_ref(message);
  event_clients.push_back(client);
  g_signal_connect(message, "finished", G_CALLBACK(event_client_gone), client);
  g_signal_connect(message, "wrote-body-data", G_CALLBACK(event_client_wrote), client);
  std::string first = "retry: 2000\n\n";
  for (const std::string &text : log_kept)
    first += text;
  send_to(client, first);
}

// --- the API -------------------------------------------------------------------------------

static void run_command(SoupServerMessage *message) {
  // The command must be a single line: CR, LF and NUL are looked for, the NUL through a three-byte
  // string. A controller answer "ok" gives answer "", and "ok 3" gives {"ok":true,"answer":"3"}.
  // Any other answer becomes a 400 with a leading "error: " removed.
  JsonParser *parser = json_parser_new();
  JsonObject *object = body_object(message, parser);
  std::string command;
  if (object != nullptr && string_member(message, object, "command", command)) {
    if (command.size() > MOST_COMMAND ||
        command.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      answer_error(message, SOUP_STATUS_BAD_REQUEST,
                   "a command is one line of at most " + std::to_string(MOST_COMMAND) + " bytes");
    else {
      Later *later = answer_later(message);
      run_control_command(command, [later](const std::string &line) {
        answer_now(later, [&line](SoupServerMessage *m) {
          if (line == "ok" || line.rfind("ok ", 0) == 0)
            answer_json(m, SOUP_STATUS_OK,
                        "{\"ok\":true,\"answer\":" +
                            json_quoted(line.size() > 3 ? line.substr(3) : "") + "}");
          else
            answer_error(m, SOUP_STATUS_BAD_REQUEST,
                         line.rfind("error: ", 0) == 0 ? line.substr(7) : line);
        });
      });
    }
  }
  // The parser owns the object, so it is released only after every use of the object.
  g_object_unref(parser);
}

// A controller line "ok JSON" is sent back as the JSON itself. A bare "ok" or an error becomes
// 503, with "error: " removed from the text.
static void status(SoupServerMessage *message) {
  Later *later = answer_later(message);
  run_control_command("status", [later](const std::string &line) {
    answer_now(later, [&line](SoupServerMessage *m) {
      if (line.rfind("ok ", 0) == 0)
        answer_json(m, SOUP_STATUS_OK, line.substr(3));
      else
        answer_error(m, SOUP_STATUS_SERVICE_UNAVAILABLE,
                     line.rfind("error: ", 0) == 0 ? line.substr(7) : line);
    });
  });
}

// On failure the callback's string holds the reason rather than PNG data.
static void preview(SoupServerMessage *message) {
  Later *later = answer_later(message);
  request_wall_preview([later](bool ok, const std::string &png) {
    answer_now(later, [ok, &png](SoupServerMessage *m) {
      if (ok)
        answer(m, SOUP_STATUS_OK, "image/png", png);
      else
        answer_error(m, SOUP_STATUS_SERVICE_UNAVAILABLE, png);
    });
  });
}

// A missing query or name gives "", which the library calls receive as the path.
static const char *query_value(GHashTable *query, const char *name) {
  if (query == nullptr)
    return "";
  const char *value = static_cast<const char *>(g_hash_table_lookup(query, name));
  return value != nullptr ? value : "";
}

// With no library set, the answer is an empty listing with a null folder rather than an error. A
// failed listing is 404 when its reason contains "no such", and 403 otherwise.
static void library_listing(SoupServerMessage *message, GHashTable *query) {
  std::string json, reason, folder = library_folder();
  if (folder.empty()) {
    answer_json(message, SOUP_STATUS_OK,
                "{\"folder\":null,\"path\":\"\",\"folders\":[],\"pictures\":[]}");
    return;
  }
  if (!library_list(folder, query_value(query, "path"), json, reason)) {
    bool missing = reason.find("no such") != std::string::npos;
    answer_error(message, missing ? SOUP_STATUS_NOT_FOUND : SOUP_STATUS_FORBIDDEN, reason);
    return;
  }
  answer_json(message, SOUP_STATUS_OK, json);
}

// The new folder is checked and kept by library_set_folder. Its reason is passed on as a 400.
static void set_library(SoupServerMessage *message) {
  JsonParser *parser = json_parser_new();
  JsonObject *object = body_object(message, parser);
  std::string folder, reason;
  if (object != nullptr && string_member(message, object, "folder", folder)) {
    if (library_set_folder(folder, reason))
      answer_json(message, SOUP_STATUS_OK, "{\"ok\":true}");
    else
      answer_error(message, SOUP_STATUS_BAD_REQUEST, reason);
  }
  g_object_unref(parser);
}

// A thumbnail error is 404 when the picture is missing. It is 403 when the reason mentions "leads
// out" or "relative", and 422 for anything else. A thumbnail that succeeds replaces no-store with
// an hour of private caching.
static void thumbnail(SoupServerMessage *message, GHashTable *query) {
  std::string folder = library_folder();
  if (folder.empty()) {
    answer_error(message, SOUP_STATUS_NOT_FOUND, "no picture library is set");
    return;
  }
  Later *later = answer_later(message);
  library_thumbnail(folder, query_value(query, "path"),
                    [later](bool ok, bool missing, const std::string &png) {
                      answer_now(later, [&](SoupServerMessage *m) {
                        if (ok) {
                          answer(m, SOUP_STATUS_OK, "image/png", png);
                          soup_message_headers_replace(soup_server_message_get_response_headers(m),
                                                       "Cache-Control", "private, max-age=3600");
                        } else {
                          answer_error(m,
                                       missing ? SOUP_STATUS_NOT_FOUND
                                       : png.find("leads out") != std::string::npos ||
                                               png.find("relative") != std::string::npos
                                           ? SOUP_STATUS_FORBIDDEN
                                           : SOUP_STATUS_UNPROCESSABLE_ENTITY,
                                       png);
                        }
                      });
                    });
}

// The token entry on "/" is handled first. Then, for a known API path with the wrong method, 405.
// Any other non-GET is 405, and a GET of any other path goes to the page's files. HEAD is routed
// as GET.
static void handle(SoupServer *, SoupServerMessage *message, const char *path, GHashTable *query,
                   gpointer) {
  const char *method = soup_server_message_get_method(message);
  bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
  bool post = std::strcmp(method, "POST") == 0;
  if (std::strcmp(path, "/") == 0 && get && query != nullptr &&
      g_hash_table_lookup(query, "token") != nullptr) {
    enter_page(message);
    return;
  }
  struct Route {
    const char *path;
    bool post;
  };
  static const Route routes[] = {{"/api/command", true},   {"/api/status", false},
                                 {"/api/events", false},   {"/api/preview.png", false},
                                 {"/api/library", false},  {"/api/library", true},
                                 {"/api/thumbnail", false}};
  bool known = false;
  for (const Route &route : routes) {
    if (std::strcmp(path, route.path) != 0)
      continue;
    known = true;
    // A method mismatch moves on to the next entry, so a POST to /api/library finds its second
    // entry.
    if (route.post ? !post : !get)
      continue;
    std::string name = route.path;
    if (name == "/api/command")
      run_command(message);
    else if (name == "/api/status")
      status(message);
    else if (name == "/api/events")
      open_events(message);
    else if (name == "/api/preview.png")
      preview(message);
    else if (name == "/api/library" && post)
      set_library(message);
    else if (name == "/api/library")
      library_listing(message, query);
    else
      thumbnail(message, query);
    return;
  }
  if (known) {
    answer_error(message, SOUP_STATUS_METHOD_NOT_ALLOWED,
                 std::string(method) + " is not what " + path + " takes");
    return;
  }
  if (!get) {
    answer_error(message, SOUP_STATUS_METHOD_NOT_ALLOWED, std::string(method) + " is not taken");
    return;
  }
  serve_file(message, path);
}

// --- start ---------------------------------------------------------------------------------

bool web_server_start() {
  // The library folder is set even when the web page is not wanted. Its failure stops the start
  // like the web's own failures.
  if (library_given) {
    std::string reason;
    if (!library_set_folder(library_option, reason)) {
      std::fprintf(stderr, "quellin: --library: %s\n", reason.c_str());
      return false;
    }
  }
  if (!web_wanted)
    return true;
  token = web_token_new();
  if (token.empty()) {
    std::fprintf(stderr, "quellin: no random bytes for the web token\n");
    return false;
  }
  std::string reason;
  if (!web_token_write(WEB_TOKEN_FILE, token, reason)) {
    std::fprintf(stderr, "quellin: cannot write %s: %s\n", WEB_TOKEN_FILE, reason.c_str());
    return false;
  }
  wall_web_register_resource();
  server = soup_server_new("server-header", nullptr, nullptr);
  GInetAddress *inet = g_inet_address_new_from_string(web_address.c_str());
  // A non-loopback address only gets a warning; serving goes on.
  if (!g_inet_address_get_is_loopback(inet))
    std::fprintf(stderr,
                 "quellin: the web page listens on %s, beyond this machine: whoever reaches it "
                 "with the token controls the wall, over plain HTTP\n",
                 web_address.c_str());
  // A socket of our own, for a listen backlog that a burst of connections does not overflow.
  GSocketAddress *address = g_inet_socket_address_new(inet, static_cast<guint16>(web_port));
  GError *error = nullptr;
  GSocket *listening = g_socket_new(g_inet_address_get_family(inet), G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_TCP, &error);
  g_object_unref(inet);
  if (listening != nullptr) {
    // The backlog takes effect only if set before g_socket_listen.
    g_socket_set_listen_backlog(listening, LISTEN_BACKLOG);
    if (!g_socket_bind(listening, address, TRUE, &error) || !g_socket_listen(listening, &error) ||
        !soup_server_listen_socket(server, listening, static_cast<SoupServerListenOptions>(0),
                                   &error)) {
      g_object_unref(listening);
      listening = nullptr;
    }
  }
  g_object_unref(address);
  // `error` is set on every path that leaves `listening` null: a failed g_socket_new, bind, listen
  // or soup_server_listen_socket.
  if (listening == nullptr) {
    std::fprintf(stderr, "quellin: cannot serve the web page on %s port %u: %s\n",
                 web_address.c_str(), web_port, error->message);
    g_error_free(error);
    g_object_unref(server);
    server = nullptr;
    return false;
  }
  g_object_unref(listening); // the server holds it
  guint port = web_port;
  // With --web PORT 0 the real port comes from the server's URI, so the cookie name and printed
  // address name the port actually opened.
  GSList *uris = soup_server_get_uris(server);
  if (uris != nullptr)
    port = static_cast<guint>(g_uri_get_port(static_cast<GUri *>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  cookie_name = "wall_token_" + std::to_string(port);
  soup_server_add_early_handler(server, nullptr, early, nullptr, nullptr);
  soup_server_add_handler(server, nullptr, handle, nullptr, nullptr);
  // The event observer and the keep-alive timer stay in place for the rest of the process.
  events_observe(on_event);
  g_timeout_add_seconds(KEEP_ALIVE_S, keep_alive, nullptr);
  bool v6 = web_address.find(':') != std::string::npos;
  std::string host = v6 ? "[" + web_address + "]" : web_address;
  std::printf("Web: http://%s:%u/?token=%s\n", host.c_str(), port, token.c_str());
  std::fflush(stdout);
  return true;
}
