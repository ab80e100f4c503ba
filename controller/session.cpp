#include "session.h"

#include "commands.h"
#include "interface.h"
#include "job_output.h"
#include "launcher.h"
#include "link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

static constexpr int COMMAND_LINE_SIZE = 1024;
static constexpr int STEP_PAUSE_MS = 1000; // between the two step commands of a start
static constexpr int POLL_MS = 100;        // how often the wait for the relay looks around
static constexpr int QUIT_GRACE_MS = 2000; // for a job to end by itself after the quit command
static constexpr int JOB_CHECK_MS = 250;   // how often an active session looks at its job

static int listen_socket = -1;
static guint job_watch = 0; // the main loop's look at the job of the active session
static int client_socket = -1;
// Guards client_socket's lifetime against the recorder taking its own descriptor of it.
static std::mutex client_mutex;

static bool path_opens(const char *path) {
  FILE *file = std::fopen(path, "r");
  if (file == nullptr)
    return false;
  std::fclose(file);
  return true;
}

// A job that ends by itself ends the session as a stop would, and says why in red.
static gboolean watch_job(gpointer) {
  if (session_state != SESSION_ACTIVE) {
    job_watch = 0;
    return G_SOURCE_REMOVE;
  }
  if (launcher_running())
    return G_SOURCE_CONTINUE;
  job_watch = 0;
  job_output_drain();
  std::string how = launcher_exit_text();
  session_state = SESSION_ENDED;
  close_server();
  launcher_terminate();
  std::string report = "The display job ended by itself (launcher " + how + ")\n";
  std::vector<std::string> lines = job_output_last_errors();
  if (!lines.empty()) {
    report += "Its last error lines:\n";
    for (const std::string &line : lines)
      report += "  " + line + "\n";
  }
  log_append(report.c_str(), LOG_FAILURE);
  return G_SOURCE_REMOVE;
}

void session_start() {
  if (session_state == SESSION_ACTIVE) {
    show_error("Please stop current session first");
    return;
  }
  std::string launcher = gtk_entry_get_text(GTK_ENTRY(lookup_widget("mpirun_path_text")));
  std::string node = gtk_entry_get_text(GTK_ENTRY(lookup_widget("quellin_path_text")));
  bool launcher_opens = path_opens(launcher.c_str());
  bool node_opens = path_opens(node.c_str());
  if (!launcher_opens) {
    show_error("Please specify a valid path to 'MPIRun'.\nSee the 'Configuration' tab");
    return;
  }
  if (!node_opens) {
    show_error("Please specify a valid path to 'Zelmar'.\nSee the 'Configuration' tab");
    return;
  }
  if (launcher.size() < 2 || node.size() < 2) {
    show_error("Please specify the path to both 'MPIRun' and 'Zelmar'.\nSee the 'Configuration' "
               "tab");
    return;
  }
  int w = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(lookup_widget("grid_width_spin")));
  int h = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(lookup_widget("grid_height_spin")));

  char command_line[COMMAND_LINE_SIZE];
  int length = std::snprintf(command_line, sizeof command_line, "\"%s\" -np %d \"%s\" %d %d %d",
                             launcher.c_str(), w * h + 1, node.c_str(), w, h, one_screen);
  if (length < 0 || length >= COMMAND_LINE_SIZE) {
    show_error("The launch command line is too long!\nPlease use shorter paths for 'MPIRun' and "
               "'Zelmar'");
    return;
  }
  if (!launcher_start(command_line))
    show_error("Failed to launch display clients!");

  if (open_server(LINK_PORT)) {
    session_state = SESSION_ACTIVE;
  } else {
    session_state = SESSION_ENDED;
    log_append("Couldn't connect to client!", LOG_FAILURE);
    close_server();
    // A launcher whose relay never came would otherwise run on with no way to stop it.
    launcher_terminate();
  }
  send_zoom_step();
  job_output_wait(-1, STEP_PAUSE_MS);
  send_pan_step();
  if (session_state == SESSION_ACTIVE && job_watch == 0)
    job_watch = g_timeout_add(JOB_CHECK_MS, watch_job, nullptr);
}

void session_stop() {
  if (session_state != SESSION_ACTIVE) {
    show_error("No active session found!");
    return;
  }
  send_command("9999");
  session_state = SESSION_ENDED;
  close_server();
  // The job ends by itself on the quit command; a moment for it to finish in order before
  // it and whatever is left of it are terminated.
  for (int waited = 0; waited < QUIT_GRACE_MS && launcher_running(); waited += 20)
    job_output_wait(-1, 20);
  launcher_terminate();
}

void send_command(const char *text) {
  if (session_state != SESSION_ACTIVE) {
    show_error("No active session found!\nPlease start display grid first");
    return;
  }
  if (!sendText(client_socket, text)) {
    log_append("Failed to send command\n", LOG_FAILURE);
    return;
  }
  log_append("Command '", LOG_TEXT);
  log_append(text, LOG_VALUE);
  log_append("' sent \n", LOG_TEXT);
}

static void send_step(const char *spin_name, int code) {
  double value = gtk_spin_button_get_value(GTK_SPIN_BUTTON(lookup_widget(spin_name)));
  char text[STEP_TEXT_SIZE];
  // The spin buttons' ranges keep the text short; a text that would be cut is never sent.
  if (!formatStepCommand(text, code, value) && session_state == SESSION_ACTIVE) {
    log_append("Failed to send command\n", LOG_FAILURE);
    return;
  }
  send_command(text);
}

void send_zoom_step() { send_step("zoom_spin", CMD_SET_ZOOM_STEP); }

void send_pan_step() { send_step("pan_spin", CMD_SET_PAN_STEP); }

void load_image() {
  std::string path = gtk_entry_get_text(GTK_ENTRY(lookup_widget("image_file_path")));
  if (!path_opens(path.c_str())) {
    show_error("Can't find image file!\nRemember, Image file has to be in the same location on "
               "all clients");
    return;
  }
  if (path.size() < 2) {
    show_error("Please select an image file to load");
    return;
  }
  std::string text = "7061 " + path;
  send_command(text.c_str());
}

// Waits for the listening socket to become readable. 1: a connection waits, 0: none came.
static int wait_for_relay(int sock) {
  gint64 deadline = g_get_monotonic_time() + gint64(CONNECT_WAIT_SECONDS) * G_USEC_PER_SEC;
  for (;;) {
    // The job's output is read meanwhile: its error lines tell why a relay does not come.
    if (job_output_wait(sock, POLL_MS))
      return 1;
    // A launcher that has ended (or never started) will bring no relay: one last look.
    if (!launcher_running() || g_get_monotonic_time() >= deadline) {
      job_output_drain();
      pollfd ready{sock, POLLIN, 0};
      return poll(&ready, 1, 0) > 0 ? 1 : 0;
    }
  }
}

int open_server(int port) {
  listen_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listen_socket < 0)
    return 0;
  int yes = 1;
  setsockopt(listen_socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // the relay always connects to localhost
  if (bind(listen_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return 0;
  if (listen(listen_socket, 1) != 0)
    return 0;
  if (!wait_for_relay(listen_socket))
    return 0;
  int accepted;
  do {
    accepted = accept4(listen_socket, nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0)
    return 0;
  // Each command goes out as soon as it is sent, never held back to join the next one: the
  // relay takes whatever one receive brings as one command.
  setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  std::lock_guard<std::mutex> lock(client_mutex);
  client_socket = accepted;
  return 1;
}

void close_server() {
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    if (client_socket >= 0) {
      // shutdown wakes a receive blocked on this connection; close alone would not.
      shutdown(client_socket, SHUT_RDWR);
      close(client_socket);
      client_socket = -1;
    }
  }
  if (listen_socket >= 0) {
    close(listen_socket);
    listen_socket = -1;
  }
}

int acquire_client_socket() {
  if (session_state != SESSION_ACTIVE)
    return -1;
  std::lock_guard<std::mutex> lock(client_mutex);
  if (client_socket < 0)
    return -1;
  return fcntl(client_socket, F_DUPFD_CLOEXEC, 0);
}
