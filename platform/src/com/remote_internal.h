// Internals of out-of-process COM (remote*.cpp), shared by its files.
//
// The file is divided as the half is:
//   1. sockets and frames (remote_wire.cpp)
//   2. the interface table (remote_wire.cpp)
//   3. the client: object proxies and channels (remote_client.cpp),
//      activation (remote_activate.cpp)
//   4. the server: listeners, connections, dispatch (remote_server.cpp)
// Keep new declarations in the division they belong to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "platform/handle.h"
#include "platform/rpc.h"

namespace fvp::rpc::detail {

// ---- 1. Sockets and frames ----------------------------------------------------

enum class FrameType : std::uint8_t {
  kHello = 1,
  kCall = 2,
  kReply = 0x82,
  kFault = 0x83,  // i32 HRESULT: the call failed inside the server, no results
};

constexpr std::size_t kSizeField = 4;
// Smallest body (type included) each frame type can have.
constexpr std::uint32_t kHelloSize = 1 + 4 + 2 + 16;
constexpr std::uint32_t kMinCallSize = 1 + 16 + 4;
constexpr std::uint32_t kMinReplySize = 1 + 4;

// A descriptor owned by one holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

// The frame size field's check: a body of `size` bytes (type included) is
// at least the smallest frame and at most kMaxFrame.
bool FrameSizeOk(std::uint32_t size);
// The body check of a whole frame (`body` starts with the type byte): a
// known type whose fixed part fits.
bool FrameBodyOk(const BYTE* body, std::size_t size);
inline bool FrameBodyOk(const std::vector<BYTE>& body) { return FrameBodyOk(body.data(), body.size()); }

// Sends one frame on a blocking socket, with `passFd` (if >= 0) as its
// ancillary descriptor. False when the peer is gone.
bool SendFrame(int fd, FrameType type, const std::vector<BYTE>& payload, int passFd = -1);
// The same on a non-blocking socket, giving up after `timeoutMs` (>= 0)
// without progress (a peer that does not read).
bool SendFrameTimed(int fd, FrameType type, const std::vector<BYTE>& payload, int passFd, int timeoutMs);

enum class ReceiveResult { kOk, kClosed, kMalformed };
// Receives one whole frame on a blocking socket: `body` gets the type byte
// and what follows; a descriptor that came with it goes to `passed` (more
// than one is malformed, and all are closed). With `carry`, a small frame
// comes in one receive: bytes read beyond the frame are kept there, and the
// next call with it starts from them; without, nothing beyond is read.
ReceiveResult ReceiveFrame(int fd, std::vector<BYTE>* body, UniqueFd* passed, std::vector<BYTE>* carry = nullptr);

// "<dir>/<CLSID>" + suffix. A server's files (its socket and lock) are in
// its own area of <root>/com (see OwnArea in root.h): the machine's for
// servers of root and the machine's owner, else its user's own folder.
std::string ClassPath(const std::string& dir, REFCLSID clsid, std::string_view suffix);
// Where a client looks for servers: the machine's folder, then its own
// user's (when it is not the machine's); none when the machine's is
// missing or untrusted.
std::vector<std::string> ServerFolders();

// Connects a blocking stream socket to `path`; -1 with errno set.
int ConnectPath(const std::string& path);
// Binds `fd` to `path` (a long path is reached through its folder's
// descriptor, since sun_path holds 108 bytes).
bool BindPath(int fd, const std::string& path);

bool PeerOf(int fd, CallPeer* peer);

// ---- 2. The interface table ----------------------------------------------------

struct InterfaceEntry {
  ProxyFactory proxy;
  StubFunction stub;
};
// The registered entry of `iid`; false when none (IUnknown and IClassFactory
// are not in the table: the platform handles them itself).
bool FindInterface(REFIID iid, InterfaceEntry* entry);

// ---- 3. The client ---------------------------------------------------------------

// Wraps a connected, verified socket whose server object is already known
// to implement `riid` into a new object proxy, and gives the pointer for
// `riid` (with one reference). E_NOINTERFACE when `riid` has no proxy here.
HRESULT MakeObjectProxy(UniqueFd socket, REFIID riid, void** ppv);

// ---- 4. The server ---------------------------------------------------------------

// Sets the calling thread's current caller for the scope of one call; an
// impersonation the call began ends with it.
class CallScope {
 public:
  explicit CallScope(const CallPeer& peer);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const CallPeer* m_previous;
  const ClientIdentity* m_previousClient;
};

}  // namespace fvp::rpc::detail
