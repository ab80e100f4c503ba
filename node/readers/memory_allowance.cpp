// How much memory a picture may take here: half of what the machine has available, and half
// of the memory limit of the control group the process runs in where that is lower.
#include "memory_allowance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {
// A path of the system's own files (/proc, /sys), under the folder PAVIX_SYSTEM_ROOT names when
// it is set: tests lay out such files of their own there.
std::string systemPath(const std::string &path) {
  const char *root = std::getenv("PAVIX_SYSTEM_ROOT");
  return root ? root + path : path;
}

// Memory this machine can give now, in bytes (MemAvailable); 0 when it cannot be told.
unsigned long long availableMemory() {
  FILE *meminfo = std::fopen(systemPath("/proc/meminfo").c_str(), "r");
  if (!meminfo)
    return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, meminfo)) {
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
      break;
  }
  std::fclose(meminfo);
  return kib * 1024ULL;
}

// A limit file of either kind: a number of bytes, or "max" (v2: no limit). 0: none or unreadable.
unsigned long long limitInFile(const std::string &path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  errno = 0;
  unsigned long long bytes = std::strtoull(word.c_str(), nullptr, 10);
  return errno == 0 ? bytes : 0;
}

unsigned long long lower(unsigned long long a, unsigned long long b) {
  if (a == 0)
    return b;
  return b == 0 || a < b ? a : b;
}

// The process's control group in a hierarchy: "0::/path" (v2) or "N:...,memory,...:/path" (v1).
std::string groupPath(bool v2) {
  std::ifstream groups(systemPath("/proc/self/cgroup"));
  std::string line;
  while (std::getline(groups, line)) {
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
      continue;
    std::string id = line.substr(0, first);
    std::string controllers = ",";
    controllers.append(line, first + 1, second - first - 1).append(",");
    if (v2 ? (id == "0" && controllers == ",,") : controllers.find(",memory,") != std::string::npos)
      return line.substr(second + 1);
  }
  return "";
}

// The lowest limit of the group's folder and its parents up to the hierarchy's mount point.
unsigned long long limitUpTo(const std::string &mount, std::string folder, const char *file) {
  unsigned long long limit = 0;
  for (;;) {
    limit = lower(limit, limitInFile(folder + "/" + file));
    if (folder.size() <= mount.size())
      return limit;
    folder.erase(folder.rfind('/'));
  }
}

// The memory limit of the control groups this process is in (v2 memory.max, v1
// memory.limit_in_bytes, each group and its parents); 0 for none. The mounted hierarchies are
// found in /proc/self/mountinfo. PAVIX_MEMORY_LIMIT_FILE names one limit file to read instead.
unsigned long long groupMemoryLimit() {
  if (const char *file = std::getenv("PAVIX_MEMORY_LIMIT_FILE"))
    return limitInFile(file);
  unsigned long long limit = 0;
  std::ifstream mounts(systemPath("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(mounts, line)) {
    // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS... - TYPE SOURCE SUPER-OPTIONS
    std::istringstream fields(line);
    std::string skip, root, mount_point, field;
    fields >> skip >> skip >> skip >> root >> mount_point;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    bool v2 = type == "cgroup2";
    std::string listed = ",";
    listed.append(options).append(",");
    if (!v2 && !(type == "cgroup" && listed.find(",memory,") != std::string::npos))
      continue;
    std::string group = groupPath(v2);
    if (group.empty() || group[0] != '/')
      continue;
    // The group as seen below this mount: its path less the mount's own root.
    if (root != "/") {
      if (group.compare(0, root.size(), root) != 0)
        continue;
      group.erase(0, root.size());
    }
    if (group == "/")
      group.clear();
    mount_point = systemPath(mount_point);
    limit = lower(limit, limitUpTo(mount_point, mount_point + group,
                                   v2 ? "memory.max" : "memory.limit_in_bytes"));
  }
  return limit;
}
} // namespace

unsigned long long machineMemoryAllowance() {
  // Half of what the machine has free: a reader's own buffers (a GIF's canvas adds a quarter),
  // the picture still on show and the rest of the machine need the rest. The tiles of a
  // machine share one picture, decoded by one of them, so this is counted once per machine.
  // Within a control group, half of its limit where that is lower: over it, the kernel would
  // end the job's processes. A picture over that is refused at once instead of pushing the
  // machine into swap or the out-of-memory killer.
  return lower(availableMemory() / 2, groupMemoryLimit() / 2);
}
