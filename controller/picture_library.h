// The picture library: a folder of pictures, with its sub-folders, that the web page lists
// with thumbnails. Nothing outside the folder is ever listed or read: a path is always one
// relative to the folder, and what it names after every link is followed must lie inside.
#pragma once

#include <functional>
#include <string>

// The library's folder (kept in display.conf); empty: none.
std::string library_folder();
// Sets it: an existing folder, named by an absolute path. False with the reason otherwise.
bool library_set_folder(const std::string &folder, std::string &reason);

// The absolute, link-free path of `relative` ("" for the folder itself) inside `root`. False
// with the reason for an absolute path, a ".." part, a path that does not exist, and one that
// leads out of the folder through a link.
bool library_resolve(const std::string &root, const std::string &relative, std::string &absolute,
                     std::string &reason);

// Whether a file name has the extension of a picture the tiles read (PPM, BMP, PNG, JPEG, GIF).
bool library_is_picture(const std::string &name);

// The listing of one folder of the library as JSON: {"folder": ROOT, "path": RELATIVE,
// "folders": [names], "pictures": [{"name", "path" (relative), "file" (absolute)}]}, sorted
// by name; entries that lead out of the library are left out. False with the reason.
bool library_list(const std::string &root, const std::string &relative, std::string &json,
                  std::string &reason);

// A PNG thumbnail (at most THUMBNAIL_SIZE on its longer side) of a picture of the library,
// made in a worker thread and cached in the user's cache folder. `done` runs once from the
// main loop: ok and the PNG bytes, or not ok and the reason (`missing`: no such picture).
inline constexpr int THUMBNAIL_SIZE = 160;
using ThumbnailDone = std::function<void(bool ok, bool missing, const std::string &png_or_reason)>;
void library_thumbnail(const std::string &root, const std::string &relative, ThumbnailDone done);

// The folder thumbnails are cached in.
std::string library_cache_folder();
