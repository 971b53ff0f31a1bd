// The wire of out-of-process COM: marshaling of values (Writer, Reader),
// frames on Unix stream sockets, the class socket paths, and the table of
// interfaces that have a proxy and a stub.
//
// Divided into: 1. values, 2. frames, 3. paths and peers, 4. the interface
// table.
//
// Divisions: values; frames; paths and peers; the interface table.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "com/remote_internal.h"
#include "platform/codec.h"
#include "platform/root.h"
#include "platform/socketpath.h"

namespace fvp::rpc {

// ---- Values --------------------------------------------------------------------

namespace {

// Marshals COM values into little-endian bytes and back, moves them as length-prefixed frames over
// Unix stream sockets with at most one passed descriptor per frame, builds per-class socket paths,
// reads peer credentials, and keeps a process-wide map from interface IDs to proxy factories and
// stub functions. Writer appends to m_bytes, while Reader consumes a fixed buffer through Take,
// whose failed flag latches so that every Get after a short read also fails. A frame is a
// four-byte size, then a type byte counted in that size, then the payload. ReceiveFrame may store
// bytes of the next frame in carry, and that carry must be passed back on the next call so they
// are read first.
constexpr DWORD kNullString = 0xFFFFFFFFu;
// The only array VARTYPE that PutVariant and GetVariant accept: a byte array of any number of
// dimensions.
constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;
// The features that describe an array rather than the sender's memory
// (automatic, static or embedded storage means nothing in the receiver).
constexpr USHORT kWireFeatures = FADF_FIXEDSIZE | FADF_HAVEVARTYPE;

// Bytes of data an array's shape describes: at least one dimension and a
// non-zero element size, at most kMaxFrame bytes in all.
bool ArrayBytes(const SAFEARRAY& array, std::size_t* bytes) {
  // Zero dimensions or a zero element size are refused outright, so a shape can never describe
  // data through these fields alone.
  if (array.cDims == 0 || array.cbElements == 0) return false;
  std::uint64_t total = array.cbElements;
  // The loop stops multiplying as soon as the total passes kMaxFrame. For example, 1-byte elements
  // with bounds of 3 and 4 give 12 bytes. A dimension with zero elements gives 0, which is
  // accepted.
  for (USHORT i = 0; i < array.cDims && total <= kMaxFrame; ++i) total *= array.rgsabound[i].cElements;
  if (total > kMaxFrame) return false;
  *bytes = static_cast<std::size_t>(total);
  return true;
}

}  // namespace

void Writer::PutU8(BYTE value) { m_bytes.push_back(value); }

// Low byte first, so 0x1234 goes out as 34 12; every Put follows this order.
void Writer::PutU16(WORD value) {
  m_bytes.push_back(static_cast<BYTE>(value));
  m_bytes.push_back(static_cast<BYTE>(value >> 8));
}

void Writer::PutU32(DWORD value) {
  for (int shift = 0; shift < 32; shift += 8) m_bytes.push_back(static_cast<BYTE>(value >> shift));
}

void Writer::PutU64(ULONGLONG value) {
  for (int shift = 0; shift < 64; shift += 8) m_bytes.push_back(static_cast<BYTE>(value >> shift));
}

// Sixteen bytes: the first three fields little-endian, then Data4 exactly as it stands.
void Writer::PutGuid(REFGUID value) {
  PutU32(value.Data1);
  PutU16(value.Data2);
  PutU16(value.Data3);
  m_bytes.insert(m_bytes.end(), value.Data4, value.Data4 + 8);
}

// A null pointer sends the kNullString marker, which the reader keeps apart from an empty string
// (count 0). The count sent is of the converted UTF-16 units, which may differ from `length`.
void Writer::PutString(const OLECHAR* text, std::size_t length) {
  if (!text) {
    PutU32(kNullString);
    return;
  }
  std::u16string units = Utf16FromWide(std::wstring_view(text, length));
  PutU32(static_cast<DWORD>(units.size()));
  for (char16_t unit : units) PutU16(static_cast<WORD>(unit));
}

// Each value starts with its 16-bit VARTYPE tag. Any other type returns DISP_E_BADVARTYPE and
// writes nothing.
HRESULT Writer::PutVariant(const VARIANT& value) {
  switch (value.vt) {
    case VT_EMPTY:
      PutU16(VT_EMPTY);
      return S_OK;
    case VT_I4:
      PutU16(VT_I4);
      PutI32(value.lVal);
      return S_OK;
    case VT_UI4:
      PutU16(VT_UI4);
      PutU32(value.ulVal);
      return S_OK;
    case VT_I8:
      PutU16(VT_I8);
      PutI64(value.llVal);
      return S_OK;
    case VT_BSTR:
      PutU16(VT_BSTR);
      PutBstr(value.bstrVal);
      return S_OK;
    case kByteArray: {
      const SAFEARRAY* array = value.parray;
      std::size_t bytes = 0;
      // A null parray is allowed. Otherwise the shape must pass ArrayBytes and have data whenever
      // it describes bytes, and this is checked before anything is appended, so a rejected array
      // leaves the buffer unchanged.
      if (array && (!ArrayBytes(*array, &bytes) || (!array->pvData && bytes != 0))) return E_INVALIDARG;
      PutU16(kByteArray);
      // A presence byte: 1 when an array follows, 0 for a null parray.
      PutU8(array ? 1 : 0);
      if (!array) return S_OK;
      // The whole shape travels, so the receiver's own checks judge it.
      PutU16(array->cDims);
      // Only the wire features travel; the receiver refuses any other bit.
      PutU16(static_cast<WORD>(array->fFeatures & kWireFeatures));
      PutU32(array->cbElements);
      for (USHORT i = 0; i < array->cDims; ++i) {
        PutI32(array->rgsabound[i].lLbound);
        PutU32(array->rgsabound[i].cElements);
      }
      const BYTE* data = static_cast<const BYTE*>(array->pvData);
      // The layout is dims, features, element size, eight bytes per dimension (lower bound,
      // count), then the data.
      m_bytes.insert(m_bytes.end(), data, data + bytes);
      return S_OK;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
}

// Comparing count against the remaining bytes, rather than adding it to the offset, cannot
// overflow. Once failed, every later Take returns null.
const BYTE* Reader::Take(std::size_t count) {
  if (m_failed || count > m_size - m_offset) {
    m_failed = true;
    return nullptr;
  }
  const BYTE* at = m_data + m_offset;
  m_offset += count;
  return at;
}

bool Reader::GetU8(BYTE* value) {
  const BYTE* p = Take(1);
  if (p) *value = p[0];
  return p != nullptr;
}

bool Reader::GetU16(WORD* value) {
  const BYTE* p = Take(2);
  if (p) *value = static_cast<WORD>(p[0] | (p[1] << 8));
  return p != nullptr;
}

bool Reader::GetU32(DWORD* value) {
  const BYTE* p = Take(4);
  if (p)
    *value = static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
             (static_cast<DWORD>(p[3]) << 24);
  return p != nullptr;
}

bool Reader::GetI32(LONG* value) {
  DWORD raw;
  if (!GetU32(&raw)) return false;
  *value = static_cast<LONG>(raw);
  return true;
}

bool Reader::GetU64(ULONGLONG* value) {
  const BYTE* p = Take(8);
  if (!p) return false;
  ULONGLONG v = 0;
  // Builds from the highest byte down, so 01 00 00 00 00 00 00 00 reads as 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  *value = v;
  return true;
}

bool Reader::GetI64(LONGLONG* value) {
  ULONGLONG raw;
  if (!GetU64(&raw)) return false;
  *value = static_cast<LONGLONG>(raw);
  return true;
}

bool Reader::GetGuid(GUID* value) {
  GUID g;
  if (!GetU32(&g.Data1) || !GetU16(&g.Data2) || !GetU16(&g.Data3)) return false;
  const BYTE* p = Take(8);
  if (!p) return false;
  std::memcpy(g.Data4, p, 8);
  *value = g;
  return true;
}

// The count is in UTF-16 units, so the body must hold twice that many bytes. A huge count fails in
// Take before any string is allocated.
bool Reader::GetBstr(BSTR* value) {
  DWORD count;
  if (!GetU32(&count)) return false;
  if (count == kNullString) {
    *value = nullptr;
    return true;
  }
  const BYTE* p = Take(static_cast<std::size_t>(count) * 2);
  if (!p) return false;
  std::wstring text = WideFromUtf16Le(p, static_cast<std::size_t>(count) * 2, false);
  BSTR made = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!made) {
    // A failed allocation also latches the reader's failed flag, like a short read.
    Fail();
    return false;
  }
  *value = made;
  return true;
}

// Reads the shape in the order PutVariant writes it and builds a fresh array that the caller owns.
SAFEARRAY* Reader::ReadArray() {
  WORD dims = 0, features = 0;
  DWORD elementSize = 0;
  if (!GetU16(&dims) || !GetU16(&features) || !GetU32(&elementSize)) return nullptr;
  // Refuses feature bits the writer never sends, along with zero dimensions and a zero element
  // size.
  if (dims == 0 || elementSize == 0 || (features & ~kWireFeatures)) {
    Fail();
    return nullptr;
  }
  // Each bound needs eight bytes of the body, so a large count of
  // dimensions fails here before anything is allocated for it.
  const BYTE* bounds = Take(std::size_t{dims} * 8);
  if (!bounds) return nullptr;
  SAFEARRAY* array = nullptr;
  // The descriptor is allocated only after all the bound bytes are known to be present.
  if (FAILED(SafeArrayAllocDescriptorEx(VT_UI1, dims, &array))) {
    Fail();
    return nullptr;
  }
  array->fFeatures = features;
  array->cbElements = elementSize;
  for (WORD i = 0; i < dims; ++i) {
    // Each bound is parsed from its own 8-byte slice by a sub-Reader, so these reads cannot fail
    // and do not move this reader.
    Reader bound(bounds + i * 8u, 8);
    bound.GetI32(&array->rgsabound[i].lLbound);
    bound.GetU32(&array->rgsabound[i].cElements);
  }
  std::size_t bytes = 0;
  // The size is recomputed from the received shape: ArrayBytes refuses totals past kMaxFrame, and
  // Take refuses totals larger than what remains, both before SafeArrayAllocData allocates. On
  // failure the descriptor is destroyed, so nothing leaks.
  const BYTE* data = ArrayBytes(*array, &bytes) ? Take(bytes) : nullptr;
  if (!data || FAILED(SafeArrayAllocData(array))) {
    SafeArrayDestroyDescriptor(array);
    Fail();
    return nullptr;
  }
  // An array with a zero-element dimension copies nothing.
  if (bytes) std::memcpy(array->pvData, data, bytes);
  return array;
}

// *value is written only on success; on failure it is left as it was.
bool Reader::GetVariant(VARIANT* value) {
  WORD vt;
  if (!GetU16(&vt)) return false;
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  switch (vt) {
    case VT_EMPTY:
      break;
    case VT_I4:
      if (!GetI32(&v.lVal)) return false;
      break;
    case VT_UI4:
      if (!GetU32(&v.ulVal)) return false;
      break;
    case VT_I8:
      if (!GetI64(&v.llVal)) return false;
      break;
    case VT_BSTR:
      if (!GetBstr(&v.bstrVal)) return false;
      break;
    case kByteArray: {
      BYTE present;
      if (!GetU8(&present)) return false;
      // The presence byte must be 0 or 1, matching what the writer sends.
      if (present > 1) {
        Fail();
        return false;
      }
      v.parray = nullptr;
      if (present) {
        SAFEARRAY* array = ReadArray();
        if (!array) return false;
        v.parray = array;
      }
      break;
    }
    // An unknown tag latches the failure, so later reads on this buffer also fail.
    default:
      Fail();
      return false;
  }
  *value = v;
  return true;
}

}  // namespace fvp::rpc

namespace fvp::rpc::detail {

// ---- Frames --------------------------------------------------------------------

void UniqueFd::Reset(int fd) {
  // Closes any descriptor already held before taking the new one; passing -1 just closes it.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

// The size counts the type byte plus the payload.
bool FrameSizeOk(std::uint32_t size) { return size >= kMinReplySize && size <= kMaxFrame; }

// The first body byte is the frame type. Hello and fault frames need exact sizes, calls and
// replies need minimums, and any unknown type is refused.
bool FrameBodyOk(const BYTE* body, std::size_t size) {
  if (size == 0) return false;
  switch (static_cast<FrameType>(body[0])) {
    case FrameType::kHello:
      return size == kHelloSize;
    case FrameType::kCall:
      return size >= kMinCallSize;
    case FrameType::kReply:
      return size >= kMinReplySize;
    case FrameType::kFault:
      return size == kMinReplySize;
  }
  return false;
}

namespace {

// Writes header and payload; `timeoutMs` < 0 on a blocking socket.
bool SendAll(int fd, FrameType type, const std::vector<BYTE>& payload, int passFd, int timeoutMs) {
  // The size field includes the type byte, so the payload must leave room for it.
  if (payload.size() + 1 > kMaxFrame) return false;
  const auto size = static_cast<std::uint32_t>(payload.size() + 1);
  // For example, a 9-byte payload gives a size of 10: bytes 0A 00 00 00, then the type.
  BYTE header[kSizeField + 1] = {static_cast<BYTE>(size), static_cast<BYTE>(size >> 8),
                                 static_cast<BYTE>(size >> 16), static_cast<BYTE>(size >> 24),
                                 static_cast<BYTE>(type)};
  std::size_t total = sizeof header + payload.size();
  std::size_t sent = 0;
  bool fdPending = passFd >= 0;
  // Partial sends resume here; the iovecs are rebuilt from `sent`, dropping the header part once
  // it has gone.
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    if (sent < sizeof header) parts[count++] = {header + sent, sizeof header - sent};
    std::size_t payloadAt = sent < sizeof header ? 0 : sent - sizeof header;
    if (payloadAt < payload.size())
      parts[count++] = {const_cast<BYTE*>(payload.data()) + payloadAt, payload.size() - payloadAt};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // The descriptor rides only on the first sendmsg the kernel accepts, because fdPending is
    // cleared after any successful send.
    if (fdPending) {
      std::memset(control, 0, sizeof control);
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* slot = CMSG_FIRSTHDR(&message);
      slot->cmsg_level = SOL_SOCKET;
      slot->cmsg_type = SCM_RIGHTS;
      slot->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(slot), &passFd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. With a timeout the send
    // does not block and poll does the waiting, each wait up to timeoutMs, so several partial
    // sends can take longer in total.
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (timeoutMs >= 0 ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs >= 0) {
        pollfd waiter{fd, POLLOUT, 0};
        int ready = ::poll(&waiter, 1, timeoutMs);
        // An error or hangup on the socket ends the send with failure.
        if (ready > 0 && !(waiter.revents & (POLLERR | POLLHUP))) continue;
        if (ready < 0 && errno == EINTR) continue;
      }
      return false;
    }
    fdPending = false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// What ReceiveFrame's first receive takes when it may keep what follows
// the frame: a small frame comes in one receive.
constexpr std::size_t kSmallFrame = 4096;

// Reads at least `count` and at most `capacity` bytes into `buffer`; `got`
// receives the count read. Keeps any descriptors that come along.
ReceiveResult ReceiveAtLeast(int fd, BYTE* buffer, std::size_t count, std::size_t capacity, std::size_t* got,
                             std::vector<UniqueFd>* passed) {
  *got = 0;
  // Each recvmsg may fill up to `capacity`, so more than `count` bytes can arrive, including the
  // start of a following frame.
  while (*got < count) {
    iovec part{buffer + *got, capacity - *got};
    // Room for four descriptors; more sets MSG_CTRUNC and the frame is treated as malformed.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Received descriptors get close-on-exec from the kernel.
    ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR is reported as a closed connection.
      return ReceiveResult::kClosed;
    }
    // Descriptors are taken into UniqueFd before the truncation and end checks, so they are closed
    // on every return path.
    for (cmsghdr* slot = CMSG_FIRSTHDR(&message); slot; slot = CMSG_NXTHDR(&message, slot)) {
      if (slot->cmsg_level != SOL_SOCKET || slot->cmsg_type != SCM_RIGHTS) continue;
      std::size_t fds = (slot->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < fds; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(slot) + i * sizeof(int), sizeof(int));
        passed->emplace_back(received);
      }
    }
    if (message.msg_flags & MSG_CTRUNC) return ReceiveResult::kMalformed;
    // A zero-byte read means the peer closed, even in the middle of a frame.
    if (n == 0) return ReceiveResult::kClosed;
    *got += static_cast<std::size_t>(n);
  }
  return ReceiveResult::kOk;
}

// Reads exactly `count` bytes, keeping any descriptors that come along.
ReceiveResult ReceiveExact(int fd, BYTE* buffer, std::size_t count, std::vector<UniqueFd>* passed) {
  // With capacity equal to count, no byte past this frame is read.
  std::size_t got = 0;
  return ReceiveAtLeast(fd, buffer, count, count, &got, passed);
}

}  // namespace

// Blocking send.
bool SendFrame(int fd, FrameType type, const std::vector<BYTE>& payload, int passFd) {
  return SendAll(fd, type, payload, passFd, -1);
}

// Non-blocking send that waits at most timeoutMs for each stall.
bool SendFrameTimed(int fd, FrameType type, const std::vector<BYTE>& payload, int passFd, int timeoutMs) {
  return SendAll(fd, type, payload, passFd, timeoutMs);
}

// Reads one frame into body, places at most one passed descriptor in passed, and with a non-null
// carry keeps any surplus bytes for the next call.
ReceiveResult ReceiveFrame(int fd, std::vector<BYTE>* body, UniqueFd* passed, std::vector<BYTE>* carry) {
  std::vector<UniqueFd> fds;
  // The bytes read: what the last frame left, then the first receive.
  std::vector<BYTE> head;
  // Bytes left over from the previous frame are used first, and carry is emptied.
  if (carry) head = std::move(*carry), carry->clear();
  std::size_t got = head.size();
  if (got < kSizeField) {
    // With carry, one receive can take up to kSmallFrame bytes. Without it, exactly the size field
    // is read, so nothing of the next frame is lost.
    head.resize(carry ? kSmallFrame : kSizeField);
    std::size_t more = 0;
    ReceiveResult result = ReceiveAtLeast(fd, head.data() + got, kSizeField - got, head.size() - got, &more, &fds);
    if (result != ReceiveResult::kOk) return result;
    got += more;
  }
  std::uint32_t size = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                       (static_cast<std::uint32_t>(head[2]) << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  // The size is checked before body is resized, so a bogus size cannot allocate past kMaxFrame.
  if (!FrameSizeOk(size)) return ReceiveResult::kMalformed;
  body->resize(size);
  // `have` counts the bytes already received that belong to this frame.
  const std::size_t have = std::min<std::size_t>(got - kSizeField, size);
  std::memcpy(body->data(), head.data() + kSizeField, have);
  // Surplus can arise only when carry was given, because otherwise head held no more than the size
  // field.
  if (got - kSizeField > size) carry->assign(head.begin() + kSizeField + size, head.begin() + got);
  ReceiveResult result = have < size ? ReceiveExact(fd, body->data() + have, size - have, &fds) : ReceiveResult::kOk;
  if (result != ReceiveResult::kOk) return result;
  // A frame carrying more than one descriptor is malformed, and all of them are closed when fds
  // goes out of scope.
  if (!FrameBodyOk(*body) || fds.size() > 1) return ReceiveResult::kMalformed;
  if (!fds.empty()) *passed = std::move(fds[0]);
  return ReceiveResult::kOk;
}

// ---- Paths and peers -------------------------------------------------------------

std::string ClassPath(const std::string& dir, REFCLSID clsid, std::string_view suffix) {
  // The directory, a slash, the class ID as a UTF-8 GUID string, then the suffix.
  return dir + "/" + Utf8FromWide(GuidToString(clsid)) + std::string(suffix);
}

// Returns an empty list if the machine area cannot be found. The caller's own area is added
// second, and only for a user who is not the machine owner and whose lookup returns 0.
std::vector<std::string> ServerFolders() {
  std::vector<std::string> folders;
  std::string machine, own;
  if (MachineArea("com", &machine) != 0) return folders;
  folders.push_back(machine);
  if (!IsMachineOwner(::geteuid()) && UserArea(machine, ::geteuid(), false, &own) == 0) folders.push_back(own);
  return folders;
}

// Returns a connected descriptor that the caller owns, or -1. On failure the socket is closed when
// fd goes out of scope.
int ConnectPath(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return -1;
  return ConnectUnixSocket(fd.Get(), path) ? fd.Release() : -1;
}

bool BindPath(int fd, const std::string& path) { return BindUnixSocket(fd, path); }

// Fails only if SO_PEERCRED fails; missing group information still returns true, with groups
// empty.
bool PeerOf(int fd, CallPeer* peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  peer->processId = static_cast<DWORD>(credentials.pid);
  peer->userId = static_cast<DWORD>(credentials.uid);
  peer->groupId = static_cast<DWORD>(credentials.gid);
  peer->groups.clear();
  // The supplementary groups as they were at connect; without them (an old
  // kernel) only the owner and primary-group rights of a client count.
  std::vector<gid_t> groups(64);
  // Up to four tries. On ERANGE the kernel reports the needed size, and the buffer grows to that
  // plus one entry. Any other error stops the tries and leaves groups empty.
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      peer->groups.assign(groups.begin(), groups.end());
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(size / sizeof(gid_t) + 1);
  }
  return true;
}

// ---- The interface table -----------------------------------------------------------

namespace {

// The mutex guards every read and write of entries.
struct InterfaceTable {
  std::mutex lock;
  std::map<IID, InterfaceEntry> entries;
};

InterfaceTable& Interfaces() {
  static auto* table = new InterfaceTable;  // never destroyed: proxies may outlive static destruction
  return *table;
}

}  // namespace

// Copies the entry out under the lock, so the caller uses its copy after the lock is released.
bool FindInterface(REFIID iid, InterfaceEntry* entry) {
  InterfaceTable& table = Interfaces();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.entries.find(iid);
  if (found == table.entries.end()) return false;
  *entry = found->second;
  return true;
}

}  // namespace fvp::rpc::detail

namespace fvp::rpc {

HRESULT RegisterInterface(REFIID iid, ProxyFactory proxy, StubFunction stub) {
  // IUnknown and IClassFactory cannot be registered, and neither can a null proxy or stub.
  if (!proxy || !stub || iid == IID_IUnknown || iid == IID_IClassFactory) return E_INVALIDARG;
  detail::InterfaceTable& table = detail::Interfaces();
  std::lock_guard<std::mutex> hold(table.lock);
  // The first registration for an IID wins. A later one returns S_FALSE and leaves the existing
  // entry in place.
  return table.entries.emplace(iid, detail::InterfaceEntry{proxy, stub}).second ? S_OK : S_FALSE;
}

}  // namespace fvp::rpc
