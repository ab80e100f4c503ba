/*
 * Answers the web page's library requests. library_list and library_thumbnail both pass the
 * client's relative path through resolve, which rejects it by its text first and then checks that
 * the real path, after every link is followed, still lies under the library's real path. A listing
 * is built on the spot as JSON. A thumbnail is a heap ThumbnailJob: a GTask worker thread fills it
 * from the PNG cache or by decoding, and the finish callback hands the result to `done` in the
 * caller's main context.
 */
#include "picture_library.h"

#include "display_config.h"
#include "events.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <vector>

// It counts only the entries kept. Once 5000 are kept, the rest of the folder is read but dropped,
// and no error is reported.
static constexpr size_t MOST_ENTRIES = 5000; // of one folder's listing
// The largest pictures a thumbnail is made of: a JPEG is decoded at an eighth of its size.
static constexpr double MOST_PIXELS = 64.0 * 1024 * 1024, MOST_JPEG_PIXELS = 1024.0 * 1024 * 1024;

std::string library_folder() { return display_config_library(); }

bool library_set_folder(const std::string &folder, std::string &reason) {
  if (folder.empty() || folder[0] != '/') {
    reason = "the library must be named by an absolute path";
    return false;
  }
  if (folder.find_first_of("\r\n") != std::string::npos) {
    reason = "the library's path holds a line end";
    return false;
  }
  if (!g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
    reason = "the library is not a folder: " + folder;
    return false;
  }
  display_config_set_library(folder);
  return true;
}

// Empty when the path does not exist or cannot be resolved, and every caller treats empty as
// failure. realpath allocates the result with malloc, so it is released with free and not g_free.
static std::string real_path(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr)
    return "";
  std::string out(real);
  std::free(real);
  return out;
}

// The slash on the prefix keeps a sibling out: with root "/lib", "/library2/a.png" fails while
// "/lib/a.png" passes. root must not be empty, which holds because callers pass real_path results.
static bool inside(const std::string &root, const std::string &path) {
  if (path == root)
    return true;
  std::string prefix = root.back() == '/' ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// `missing` is set only when the name does not resolve, so callers can tell "no such picture" from
// a refused path.
static bool resolve(const std::string &root, const std::string &relative, std::string &absolute,
                    std::string &reason, bool &missing) {
  missing = false;
  if (root.empty()) {
    reason = "no picture library is set";
    return false;
  }
  if (!relative.empty() && relative[0] == '/') {
    reason = "library paths are relative to the library";
    return false;
  }
  if (relative.find('\0') != std::string::npos) {
    reason = "the path holds a zero byte";
    return false;
  }
  // Each slash-separated part is checked. For "a/../b" the parts are "a", "..", "b", and the
  // second is refused; "..." or "a.." pass. Using start <= size also examines an empty last part,
  // and the loop ends when start becomes size + 1.
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos)
      end = relative.size();
    if (relative.compare(start, end - start, "..") == 0 && end - start == 2) {
      reason = "the path leads out of the library";
      return false;
    }
    start = end + 1;
  }
  std::string real_root = real_path(root);
  if (real_root.empty()) {
    reason = "the library folder cannot be opened: " + root;
    return false;
  }
  // An empty relative path names the library itself.
  absolute = relative.empty() ? real_root : real_path(real_root + "/" + relative);
  if (absolute.empty()) {
    reason = "no such file or folder in the library";
    missing = true;
    return false;
  }
  // This runs after realpath, so a link inside the library that points elsewhere resolves outside
  // the root and is refused here.
  if (!inside(real_root, absolute)) {
    reason = "the path leads out of the library";
    return false;
  }
  return true;
}

bool library_resolve(const std::string &root, const std::string &relative, std::string &absolute,
                     std::string &reason) {
  bool missing = false;
  return resolve(root, relative, absolute, reason, missing);
}

// Only the text after the last dot counts, compared without regard to case: "Photo.JPG" gives
// "jpg" and passes. A leading dot alone, as in ".png", is not taken as an extension.
bool library_is_picture(const std::string &name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return false;
  char *lower = g_ascii_strdown(name.c_str() + dot + 1, -1);
  std::string extension(lower);
  g_free(lower);
  for (const char *known : {"ppm", "pnm", "bmp", "png", "jpg", "jpeg", "jpe", "gif"})
    if (extension == known)
      return true;
  return false;
}

bool library_list(const std::string &root, const std::string &relative, std::string &json,
                  std::string &reason) {
  std::string folder;
  if (!library_resolve(root, relative, folder, reason))
    return false;
  std::string real_root = real_path(root);
  GError *error = nullptr;
  GDir *dir = g_dir_open(folder.c_str(), 0, &error);
  if (dir == nullptr) {
    reason = std::string("the folder cannot be read: ") + error->message;
    g_error_free(error);
    return false;
  }
  std::vector<std::string> folders, pictures;
  while (const char *name = g_dir_read_name(dir)) {
    // Hidden names are skipped. So are all names once the limit is reached.
    if (name[0] == '.' || folders.size() + pictures.size() >= MOST_ENTRIES)
      continue;
    // Each entry is resolved on its own, because a link in a folder that is itself inside can
    // still point out of the library.
    std::string real = real_path(folder + "/" + name);
    if (real.empty() || !inside(real_root, real))
      continue; // a link that leads out of the library, or nowhere
    // stat on the resolved path sees the link's target. Anything that is neither a folder nor a
    // regular file is left out.
    struct stat info {};
    if (stat(real.c_str(), &info) != 0)
      continue;
    if (S_ISDIR(info.st_mode))
      folders.emplace_back(name);
    else if (S_ISREG(info.st_mode) && library_is_picture(name))
      pictures.emplace_back(name);
  }
  g_dir_close(dir);
  std::sort(folders.begin(), folders.end());
  std::sort(pictures.begin(), pictures.end());
  // "a" becomes "a/", so a picture's "path" reads "a/x.png"; an empty path stays empty.
  std::string prefix = relative.empty() || relative.back() == '/' ? relative : relative + "/";
  json =
      "{\"folder\":" + json_quoted(root) + ",\"path\":" + json_quoted(relative) + ",\"folders\":[";
  for (size_t i = 0; i < folders.size(); ++i)
    json += (i > 0 ? "," : "") + json_quoted(folders[i]);
  json += "],\"pictures\":[";
  for (size_t i = 0; i < pictures.size(); ++i) {
    json += (i > 0 ? "," : "") + std::string("{\"name\":") + json_quoted(pictures[i]) +
            ",\"path\":" + json_quoted(prefix + pictures[i]) +
            ",\"file\":" + json_quoted(folder + "/" + pictures[i]) + "}";
  }
  json += "]}";
  return true;
}

std::string library_cache_folder() {
  return std::string(g_get_user_cache_dir()) + "/quellin/thumbnails";
}

namespace {
// The GTask owns it as task data and frees it through delete_job. The worker thread writes ok and
// result, and thumbnail_made reads them only after the worker has returned.
struct ThumbnailJob {
  std::string file; // absolute, inside the library
  std::string cache;
  bool ok = false;
  std::string result; // PNG bytes or the reason
  ThumbnailDone done;
};

bool read_whole(const std::string &path, std::string &bytes) {
  gchar *data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr))
    return false;
  bytes.assign(data, size);
  g_free(data);
  return true;
}

// In a worker thread: the cached thumbnail, or a new one (then cached).
void thumbnail_of(ThumbnailJob &job) {
  GStatBuf info{};
  if (g_stat(job.file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    job.result = "not a picture file";
    return;
  }
  // The key joins the path, size and modification time to the nanosecond, so a changed file gets a
  // new cache name. Nothing here removes the old one.
  std::string key_text = job.file + "\n" + std::to_string(info.st_size) + "\n" +
                         std::to_string(info.st_mtim.tv_sec) + "." +
                         std::to_string(info.st_mtim.tv_nsec);
  gchar *key = g_compute_checksum_for_string(G_CHECKSUM_SHA256, key_text.c_str(), -1);
  std::string cached = job.cache + "/" + key + ".png";
  g_free(key);
  if (read_whole(cached, job.result)) {
    job.ok = true;
    return;
  }
  int width = 0, height = 0;
  GdkPixbufFormat *format = gdk_pixbuf_get_file_info(job.file.c_str(), &width, &height);
  if (format == nullptr || width <= 0 || height <= 0) {
    job.result = "not a picture the thumbnails can read";
    return;
  }
  gchar *format_name = gdk_pixbuf_format_get_name(format);
  bool jpeg = g_strcmp0(format_name, "jpeg") == 0;
  g_free(format_name);
  // The limit is checked against the header's size before anything is decoded. A 10000×8000
  // picture (80 million pixels) is over the 64 Mi limit as a PNG but within it as a JPEG.
  if (static_cast<double>(width) * height > (jpeg ? MOST_JPEG_PIXELS : MOST_PIXELS)) {
    job.result = "the picture is too large for a thumbnail";
    return;
  }
  GError *error = nullptr;
  // It is scaled to fit inside 160×160 with its proportions kept, so a 4000×3000 picture comes out
  // at 160×120.
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file_at_scale(job.file.c_str(), THUMBNAIL_SIZE,
                                                        THUMBNAIL_SIZE, TRUE, &error);
  if (pixbuf == nullptr) {
    job.result = std::string("the picture cannot be read: ") + error->message;
    g_error_free(error);
    return;
  }
  // The result holds its own reference, so the scaled pixbuf is released at once.
  GdkPixbuf *upright = gdk_pixbuf_apply_embedded_orientation(pixbuf);
  g_object_unref(pixbuf);
  gchar *png = nullptr;
  gsize size = 0;
  if (upright == nullptr ||
      !gdk_pixbuf_save_to_buffer(upright, &png, &size, "png", &error, nullptr)) {
    job.result = "the thumbnail cannot be made";
    if (error != nullptr)
      g_error_free(error);
    if (upright != nullptr)
      g_object_unref(upright);
    return;
  }
  g_object_unref(upright);
  job.result.assign(png, size);
  g_free(png);
  job.ok = true;
  // The cache is a convenience: a folder that cannot be written only costs the next request.
  if (g_mkdir_with_parents(job.cache.c_str(), 0700) == 0)
    g_file_set_contents_full(cached.c_str(), job.result.data(),
                             static_cast<gssize>(job.result.size()), G_FILE_SET_CONTENTS_CONSISTENT,
                             0600, nullptr);
}

// This always reports TRUE; the real outcome travels in the job.
void make_thumbnail(GTask *task, gpointer, gpointer data, GCancellable *) {
  thumbnail_of(*static_cast<ThumbnailJob *>(data));
  g_task_return_boolean(task, TRUE);
}

void thumbnail_made(GObject *, GAsyncResult *, gpointer data) {
  ThumbnailJob *job = static_cast<ThumbnailJob *>(data);
  job->done(job->ok, false, job->result);
}

void delete_job(gpointer data) { delete static_cast<ThumbnailJob *>(data); }
} // namespace

// A refused path or non-picture calls `done` before this returns, with no thread started.
void library_thumbnail(const std::string &root, const std::string &relative, ThumbnailDone done) {
  std::string file, reason;
  bool missing = false;
  if (!resolve(root, relative, file, reason, missing)) {
    done(false, missing, reason);
    return;
  }
  // The extension tested is that of the resolved file, so a link is judged by the name of its
  // target.
  if (!library_is_picture(file)) {
    done(false, false, "not a picture file");
    return;
  }
  ThumbnailJob *job = new ThumbnailJob;
  job->file = file;
  job->cache = library_cache_folder();
  job->done = std::move(done);
  GTask *task = g_task_new(nullptr, nullptr, thumbnail_made, job);
  g_task_set_task_data(task, job, delete_job);
  g_task_run_in_thread(task, make_thumbnail);
  // The GTask keeps its own reference while the thread runs, so dropping this one here does not
  // end it early.
  g_object_unref(task);
}
