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

// Areas of the root whose files stand for something another process acts
// on (named objects, COM servers' sockets and locks): the machine's own
// files (root's and the machine's owner's) live in <root>/<area>/, which
// only they may write; every other user's in <root>/<area>/users/<uid>/, a
// folder of that user's own. No user's file can so take the place of
// root's or of another user's.
//
// The machine's folder of `area`, trusted as CheckTrustedFolder says (the
// root too); made, with its users/ folder (sticky on a machine root owns),
// or repaired from a layout every user could write, by the machine's owner.
// Another user gets ERROR_PATH_NOT_FOUND until it is made.
unsigned MachineArea(std::string_view area, std::string* dir);
// `uid`'s own folder in `area` (whose machine folder is `machineDir`):
// made by that user when `create`, else ERROR_PATH_NOT_FOUND when missing;
// ERROR_ACCESS_DENIED unless it is a folder of that user's that no one else
// may write. The reason of a failure is the last Linux cause.
unsigned UserArea(const std::string& machineDir, unsigned uid, bool create, std::string* dir);
// A user's own folder in the folder `users` that every user may add to:
// "<uid>", else "<uid>.1", "<uid>.2", ...: the lowest of them that is a
// folder of that user's, so one that another user made first under that
// name is passed over and can neither take the user's place nor keep it
// out. Made (with `mode`) by that user when `create` and there is none,
// else ERROR_PATH_NOT_FOUND; ERROR_ACCESS_DENIED when it is writable by
// others and cannot be repaired.
unsigned UserFolder(const std::string& users, unsigned uid, bool create, unsigned mode, std::string* dir);
// The folder for this process's own files in `area`: the machine's for
// root and the machine's owner, else the user's own (made when missing).
unsigned OwnArea(std::string_view area, std::string* dir);

// Reads the file at `path` whole when it is a regular file of at most
// `maxBytes`, opened without blocking (a FIFO or a device in its place
// never hangs the reader, nor feeds it without end). 0, or an errno:
// EINVAL when it is not a regular file, EFBIG when it is too large.
int ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* text);

}  // namespace fvp
