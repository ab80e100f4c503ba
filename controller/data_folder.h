// Where the controller's interface file and sample pictures are: beside the programs (a build
// tree, or an installation in one folder), or in <prefix>/share/tiled-wall when the programs
// are in <prefix>/bin (the Debian package).
#pragma once

#include <string>

inline constexpr const char *PACKAGE_DATA_FOLDER = "share/tiled-wall";

// The folder of the running program.
std::string program_folder();
// The folder that holds the samples and the interface file.
std::string data_folder();
// The same when the programs are a packaged installation's, else an empty text.
std::string packaged_data_folder();
