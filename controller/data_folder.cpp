/*
 * Finds the running program's folder and the folder holding its samples, preferring a packaged
 * share folder over the program's own folder.
 */
#include "data_folder.h"

#include <glib.h>

std::string program_folder() {
  // When the link cannot be read, the folder is ".".
  char *exe = g_file_read_link("/proc/self/exe", nullptr);
  std::string folder = ".";
  if (exe != nullptr) {
    char *dir = g_path_get_dirname(exe);
    folder = dir;
    g_free(dir);
    g_free(exe);
  }
  return folder;
}

std::string data_folder() {
  std::string shared = packaged_data_folder();
  return shared.empty() ? program_folder() : shared;
}

std::string packaged_data_folder() {
  std::string programs = program_folder();
  // A samples folder beside the programs means a build tree or a one-folder installation.
  if (g_file_test((programs + "/samples").c_str(), G_FILE_TEST_IS_DIR))
    return "";
  char *prefix = g_path_get_dirname(programs.c_str());
  // Programs in /bin give the prefix "/", and no second slash is added: "/share/tiled-wall".
  std::string shared = std::string(prefix) + (prefix[1] == '\0' ? "" : "/") + PACKAGE_DATA_FOLDER;
  g_free(prefix);
  if (g_file_test(shared.c_str(), G_FILE_TEST_IS_DIR))
    return shared;
  return "";
}
