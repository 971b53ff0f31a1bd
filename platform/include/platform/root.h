// The machine root: one directory that holds everything the platform layer
// keeps for "the machine" (registry databases, named objects, runtime
// sockets, the device table, the event log, the known folders).
//
// Contract: the root is named by the environment variable FV2650_ROOT; when
// it is unset it is "$XDG_STATE_HOME/fv2650", else "$HOME/.local/state/fv2650",
// else "/tmp/fv2650-<uid>". It is read at every call (tests switch roots),
// through the platform's guarded environment, and created on first use.
#pragma once

#include <string>
#include <string_view>

namespace fvp {

// Absolute path of the root, without a trailing slash. Creates it (mode
// 0755) if it does not exist.
std::string MachineRoot();

// MachineRoot() + "/" + relative, creating the intermediate directories of
// `relative` when `createDirs` is set (the last component is created too
// when `relative` ends in '/').
std::string RootPath(std::string_view relative, bool createDirs = true);

// Creates a directory and its parents (mode 0755); true if it exists after.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

// `bytes` with every byte outside [A-Za-z0-9._-] written as %XX (upper-case
// hex), so that a name made from outside text (object names, device paths,
// service names) stays one plain component and never becomes a path. The
// caller bounds the length and keeps "." and ".." apart where it must.
std::string EscapeFileName(std::string_view bytes);

// Trust on a machine shared by several users. The machine's owner is the
// owner of the root folder (who set the machine up; root on a real
// machine). A file or folder that decides what runs or who is trusted (the
// machine hive and its folder, machine-wide locks) is trusted only when it
// is owned by root or the machine's owner and writable by no one else; a
// name in a shared folder proves nothing.
unsigned MachineOwner();
// True when `uid` is root or the machine's owner.
bool IsMachineOwner(unsigned uid);
// 0 when `path` is a folder (not a link) trusted as above, else
// ERROR_ACCESS_DENIED (ERROR_PATH_NOT_FOUND when missing), with the reason
// as the last Linux cause ("<path>: owned by uid N", "writable by others").
unsigned CheckTrustedFolder(const std::string& path);
// The same for the file open on `fd`, which must be a regular file.
unsigned CheckTrustedFile(int fd, const std::string& path);

}  // namespace fvp
