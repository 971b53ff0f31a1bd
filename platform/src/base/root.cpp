// Location of the machine root (see root.h).
#include "platform/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/env.h"

namespace fvp {

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string MachineRoot() {
  std::string root;
  if (auto v = EnvGet("FV2650_ROOT"); v && !v->empty()) {
    root = *v;
  } else if (auto xdg = EnvGet("XDG_STATE_HOME"); xdg && !xdg->empty()) {
    root = *xdg + "/fv2650";
  } else if (auto home = EnvGet("HOME"); home && !home->empty()) {
    root = *home + "/.local/state/fv2650";
  } else {
    root = "/tmp/fv2650-" + std::to_string(::getuid());
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  MakeDirs(root);
  return root;
}

std::string RootPath(std::string_view relative, bool createDirs) {
  std::string path = MachineRoot();
  path += '/';
  path += relative;
  if (createDirs) {
    auto slash = path.rfind('/');
    MakeDirs(path.substr(0, slash));
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string EscapeFileName(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace fvp
