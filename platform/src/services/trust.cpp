// Whether a program file, or a folder that will hold programs, can be
// changed by no one but root and the machine's owner: what root may run.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/services.h"

namespace fvp {
namespace {

std::string Owner(const struct stat& info) { return "owned by uid " + std::to_string(info.st_uid); }

// The folders of `path` from "/" down, each checked; `last` is the final
// component's own rule (a file or a folder), checked apart. False with
// `why` for the first that another user could change.
bool ChainTrusted(const std::string& path, bool lastIsFolder, unsigned alsoUid, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = path + ": not an absolute path";
    return false;
  }
  std::vector<std::string> places{"/"};
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t begin = path.find_first_not_of('/', at);
    if (begin == std::string::npos) break;
    const std::size_t end = std::min(path.find('/', begin), path.size());
    places.push_back((places.size() == 1 ? "" : places.back()) + "/" + path.substr(begin, end - begin));
    at = end;
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    const std::string& place = places[i];
    const bool last = i + 1 == places.size();
    struct stat info {};
    if (::lstat(place.c_str(), &info) != 0) {
      *why = place + ": " + std::strerror(errno);
      return false;
    }
    // A link's own mode means nothing: its folder is checked here, its
    // target by the caller through the resolved path.
    if (S_ISLNK(info.st_mode)) continue;
    const bool folder = S_ISDIR(info.st_mode);
    if (!last && !folder) {
      *why = place + ": not a folder";
      return false;
    }
    if (last && (lastIsFolder ? !folder : !S_ISREG(info.st_mode))) {
      *why = place + (lastIsFolder ? ": not a folder" : ": not a regular file");
      return false;
    }
    if (!IsMachineOwner(info.st_uid) && info.st_uid != alsoUid) {
      *why = place + ": " + Owner(info) + ", neither root nor the machine's owner" + (alsoUid ? " nor uid " + std::to_string(alsoUid) : std::string());
      return false;
    }
    // Others may add names to a sticky folder above (/tmp) but not replace
    // what root made in it; the place itself must be closed.
    if ((info.st_mode & 022) && (last || !(info.st_mode & S_ISVTX))) {
      *why = place + ": writable by users other than its owner";
      return false;
    }
  }
  return true;
}

bool Trusted(const std::string& path, bool folder, unsigned alsoUid, std::string* why) {
  std::string reason;
  if (!ChainTrusted(path, folder, alsoUid, &reason)) {
    *why = reason;
    return false;
  }
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  if (path != resolved && !ChainTrusted(resolved, folder, alsoUid, &reason)) {
    *why = reason + " (through " + path + ")";
    return false;
  }
  return true;
}

}  // namespace

unsigned CheckTrustedProgram(const std::string& path, std::string* why, unsigned alsoUid) {
  std::string reason;
  if (Trusted(path, false, alsoUid, &reason)) return 0;
  if (why) *why = reason;
  SetLastLinuxCause(reason.c_str(), EPERM);
  return ERROR_ACCESS_DENIED;
}

unsigned CheckTrustedFolderPath(const std::string& path, std::string* why) {
  std::string reason;
  if (Trusted(path, true, 0, &reason)) return 0;
  if (why) *why = reason;
  SetLastLinuxCause(reason.c_str(), EPERM);
  return ERROR_ACCESS_DENIED;
}

}  // namespace fvp
