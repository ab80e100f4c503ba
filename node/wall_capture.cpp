/*
 * Carries the tiles' window captures to the relay and on upstream. sendCapture, on a tile's window
 * thread, packs eight header ints and the RGB bytes into one non-blocking send to rank 0.
 * relayCaptures, on the relay, receives for up to FORWARD_WAIT_MS, and forward writes a text line
 * and then the pixels on the log link. A tile keeps at most one capture in flight and drops any
 * capture asked for meanwhile.
 */
#include "wall_capture.h"

#include "../protocol/commands.h"
#include "log.h"
#include "window_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mpi.h>
#include <sys/socket.h>
#include <time.h>
#include <vector>

namespace {
constexpr int CAPTURE_TAG = 8062;
constexpr long FORWARD_WAIT_MS = 150; // longest wait of the relay for the tiles' captures
constexpr int HEADER_INTS = 8;        // request, column, row, window w, h, capture w, h, rank
// The largest message that can still be a capture: the header plus a full CAPTURE_SIDE square of
// RGB; anything larger is received and thrown away.
constexpr int LARGEST = HEADER_INTS * 4 + CAPTURE_SIDE * CAPTURE_SIDE * 3;

// A tile's capture on its way (window thread only).
std::vector<unsigned char> outgoing;
// outgoing must stay untouched while this request is pending, so sendCapture tests it before
// reusing the buffer.
MPI_Request outgoing_request = MPI_REQUEST_NULL;

long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Repeats the send after partial writes and EINTR; MSG_NOSIGNAL turns a closed link into a failed
// send instead of SIGPIPE.
bool sendAll(int sock, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(sock, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One capture as received; false when it is not one (it is then dropped).
bool forward(int request, const std::vector<unsigned char> &message) {
  if (message.size() < HEADER_INTS * 4)
    return false;
  int h[HEADER_INTS];
  std::memcpy(h, message.data(), sizeof h);
  int width = h[5], height = h[6];
  if (width < 1 || height < 1 || width > CAPTURE_SIDE || height > CAPTURE_SIDE ||
      message.size() != HEADER_INTS * 4 + static_cast<size_t>(width) * height * 3)
    return false;
  if (h[0] != request)
    return true; // a late one of an earlier request
  char line[160];
  // The line gives the request, the sender's rank, its column and row, the window size, the
  // capture size and the pixel byte count; the pixels follow only if the whole line went out.
  int length =
      std::snprintf(line, sizeof line, "%s%d %d %d %d %d %d %d %d %zu\n", CAPTURE_MARK, request,
                    h[7], h[1], h[2], h[3], h[4], width, height, message.size() - HEADER_INTS * 4);
  int link = logLink();
  if (link >= 0 && sendAll(link, line, static_cast<size_t>(length)))
    sendAll(link, reinterpret_cast<const char *>(message.data()) + HEADER_INTS * 4,
            message.size() - HEADER_INTS * 4);
  return true;
}
} // namespace

void sendCapture(const CaptureFrame &frame) {
  // A capture asked for while the previous send is still pending is dropped, not queued.
  if (outgoing_request != MPI_REQUEST_NULL) {
    int done = 0;
    MPI_Test(&outgoing_request, &done, MPI_STATUS_IGNORE);
    if (!done)
      return;
  }
  if (frame.width < 1 || frame.height < 1)
    return;
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  int header[HEADER_INTS] = {frame.request,       frame.column, frame.row,    frame.window_width,
                             frame.window_height, frame.width,  frame.height, rank};
  outgoing.resize(sizeof header + frame.rgb.size());
  std::memcpy(outgoing.data(), header, sizeof header);
  std::memcpy(outgoing.data() + sizeof header, frame.rgb.data(), frame.rgb.size());
  MPI_Isend(outgoing.data(), static_cast<int>(outgoing.size()), MPI_BYTE, 0, CAPTURE_TAG,
            MPI_COMM_WORLD, &outgoing_request);
}

void relayCaptures(int request) {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  long deadline = nowMs() + FORWARD_WAIT_MS;
  int forwarded = 0;
  std::vector<unsigned char> message;
  while (forwarded < size - 1 && nowMs() < deadline) {
    int waiting = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, CAPTURE_TAG, MPI_COMM_WORLD, &waiting, &status);
    if (!waiting) {
      timespec nap{0, 200000};
      nanosleep(&nap, nullptr);
      continue;
    }
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    message.resize(count > 0 && count <= LARGEST ? static_cast<size_t>(count) : 0);
    if (message.empty()) { // not a capture: taken off the line all the same
      // junk is one byte longer, so even an empty message has a buffer to land in.
      std::vector<unsigned char> junk(static_cast<size_t>(count > 0 ? count : 0) + 1);
      MPI_Recv(junk.data(), count, MPI_BYTE, status.MPI_SOURCE, CAPTURE_TAG, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
      continue;
    }
    MPI_Recv(message.data(), count, MPI_BYTE, status.MPI_SOURCE, CAPTURE_TAG, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    int h0 = 0;
    std::memcpy(&h0, message.data(), sizeof h0);
    // Only well-formed captures of this request count towards the size - 1 expected; malformed or
    // late ones leave the wait running.
    if (forward(request, message) && h0 == request)
      ++forwarded;
  }
}
