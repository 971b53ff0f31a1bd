// The call channel of out-of-process COM: how a proxy in a client carries
// a call to the object in a local server, and the hand-written proxies and
// stubs of the interfaces that cross it.
//
// Contract:
// - Connections. A server publishes each class it registers with
//   CLSCTX_LOCAL_SERVER on a Unix stream socket "<CLSID>.sock" (braced
//   upper-case text), one listener per class, in the server's own area of
//   "<root>/com": the folder itself for servers of root and the machine's
//   owner, "users/<uid>/" for any other user's (see OwnArea in root.h). A
//   client looks in the machine's folder, then in its own user's. A client's connection
//   to it is the class object; every object that CreateInstance makes gets
//   a connection of its own (a socket pair the server makes, whose client
//   end travels back with the reply). So an object's connection is its
//   reference from that client: the proxy's last Release closes it and the
//   server releases the object; a client that dies closes its connections
//   and the server releases everything it held, LockServer locks included
//   (rundown). All sockets are close-on-exec.
// - Who is who. The client checks the listener's peer credentials before it
//   sends anything: the server must run as root, as the client's own user,
//   or as the owner of the machine hive (who registers classes there).
//   Another user who squats a class's socket gets no call, only a failed
//   activation. The server records each connection's peer (uid and pid, as
//   the kernel gives them at connect; an object's connection inherits the
//   peer of the connection that created it, with its groups);
//   CurrentCallPeer tells the object who is calling, and CoImpersonateClient
//   makes the serving thread act for that caller (com.h).
// - Calls run on the thread that registered the class, as serialized
//   callbacks through its queue (message.h), so a single-threaded
//   apartment serves one call at a time, also while an object pumps
//   messages inside a call. Each connection has at most one call in flight;
//   a proxy is safe from any thread (calls on one object queue up).
// - Failures. A server that dies (or closes the connection) fails the call
//   in flight and every later one with
//   HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), at once, never a hang. A
//   malformed frame is never trusted: the server drops the connection
//   without calling anything (which releases that client's object); a
//   client drops a connection whose reply is malformed, fails that call
//   with RPC_E_INVALID_DATA and later ones with RPC_E_DISCONNECTED.
//   HRESULTs travel unchanged, success codes other than S_OK included.
// - Interfaces. Only interfaces registered with RegisterInterface (on both
//   sides, with the same layout) cross the wire, besides IUnknown and
//   IClassFactory, which the platform marshals itself. QueryInterface on a
//   proxy answers IUnknown (the object's one identity) and the interfaces
//   already proxied locally; for another registered interface it asks the
//   server and makes a new proxy on the same connection; an unregistered
//   one gives E_NOINTERFACE without a round trip. AddRef and Release are
//   local. IClassFactory::CreateInstance refuses an outer unknown
//   (CLASS_E_NOAGGREGATION) and an unregistered interface (E_NOINTERFACE).
//
// Wire format (every integer little-endian, every field bounds-checked
// before use):
//   frame    u32 size (of what follows: 5 to kMaxFrame), u8 type, body
//   kHello   (1, client, first frame on a class socket): u32 kHelloMagic,
//            u16 kProtocolVersion, GUID clsid; answered by a kReply
//   kCall    (2, client): GUID iid, u32 method, the arguments
//   kReply   (0x82, server): i32 HRESULT, the results; the reply that makes
//            an object carries the client end of its socket (SCM_RIGHTS).
//            A class being revoked answers kHello with CO_E_SERVER_STOPPING
//            (activation then starts a new server)
//   kFault   (0x83, server): i32 HRESULT alone: the call failed inside the
//            server (RPC_E_SERVERFAULT: an exception), there are no results
//   GUID     16 bytes as in memory (Data1, Data2, Data3 little-endian)
//   string   u32 count of UTF-16 units (0xFFFFFFFF: a null string, distinct
//            from the empty one), then the units
//   VARIANT  u16 vt, then by vt: VT_EMPTY nothing; VT_I4, VT_UI4 4 bytes;
//            VT_I8 8 bytes; VT_BSTR a string; VT_ARRAY|VT_UI1 u8 1 (0: a
//            null array, nothing follows), the array's shape as the caller
//            made it (u16 dimensions, at least 1; u16 features, only
//            FADF_FIXEDSIZE and FADF_HAVEVARTYPE; u32 element size, at least
//            1; per dimension in rgsabound order i32 lower bound and u32
//            count), then the data (element size times every count, at most
//            kMaxFrame bytes). So the receiver's own checks judge the shape.
//            Other types are refused (DISP_E_BADVARTYPE) before anything is
//            sent.
//   Built in: IUnknown method 0 QueryInterface (GUID; reply hr);
//   IClassFactory method 0 CreateInstance (GUID; reply hr, and the object's
//   socket on success), method 1 LockServer (u32 flag; reply hr).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/types.h"
#include "platform/unknown.h"
#include "platform/variant.h"

namespace fvp::rpc {

constexpr std::uint32_t kMaxFrame = 16u << 20;
constexpr std::uint32_t kHelloMagic = 0x43525646;  // "FVRC"
constexpr std::uint16_t kProtocolVersion = 2;

// Marshals values into the body of a call or a reply.
class Writer {
 public:
  void PutU8(BYTE value);
  void PutU16(WORD value);
  void PutU32(DWORD value);
  void PutI32(LONG value) { PutU32(static_cast<DWORD>(value)); }
  void PutU64(ULONGLONG value);
  void PutI64(LONGLONG value) { PutU64(static_cast<ULONGLONG>(value)); }
  void PutHr(HRESULT value) { PutU32(static_cast<DWORD>(value)); }
  void PutGuid(REFGUID value);
  // `length` characters of `text` (nulls included); null `text`: the null string.
  void PutString(const OLECHAR* text, std::size_t length);
  void PutBstr(BSTR text) { PutString(text, text ? SysStringLen(text) : 0); }
  // A value of the subset above; DISP_E_BADVARTYPE (nothing written) otherwise.
  HRESULT PutVariant(const VARIANT& value);

  const std::vector<BYTE>& Bytes() const { return m_bytes; }

 private:
  std::vector<BYTE> m_bytes;
};

// Unmarshals values from a received body. Every Get checks the bytes left;
// the first failure makes the reader failed for good (Ok() false) and every
// later Get fails too, leaving its output alone.
class Reader {
 public:
  Reader() = default;
  Reader(const BYTE* data, std::size_t size) : m_data(data), m_size(size) {}

  bool GetU8(BYTE* value);
  bool GetU16(WORD* value);
  bool GetU32(DWORD* value);
  bool GetI32(LONG* value);
  bool GetU64(ULONGLONG* value);
  bool GetI64(LONGLONG* value);
  bool GetHr(HRESULT* value) { return GetI32(value); }  // HRESULT and LONG are one type
  bool GetGuid(GUID* value);
  // A new BSTR the caller frees (null for the null string).
  bool GetBstr(BSTR* value);
  // A new value of the subset; `value` is overwritten, not cleared first.
  bool GetVariant(VARIANT* value);

  void Fail() { m_failed = true; }
  bool Ok() const { return !m_failed; }
  // Nothing failed and every byte was read: a well-formed body.
  bool Done() const { return !m_failed && m_offset == m_size; }

 private:
  const BYTE* Take(std::size_t count);
  // The shape and data of a present byte array; null (and failed) when
  // they are malformed.
  SAFEARRAY* ReadArray();

  const BYTE* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_offset = 0;
  bool m_failed = false;
};

// Reads a reply's results; false when they are malformed.
using Unmarshal = std::function<bool(Reader& out)>;

// The client end of one object's connection, as a proxy sees it.
class Channel {
 public:
  // Sends method `method` of `iid` with the arguments in `in` and waits for
  // the reply. When one arrives, `unmarshal` (if any) reads its results,
  // and the server's HRESULT is returned; a reply it finds malformed, or
  // with bytes left over, drops the connection (RPC_E_INVALID_DATA). With
  // no reply (the failures above) `unmarshal` is not called.
  virtual HRESULT Call(REFIID iid, DWORD method, const Writer& in, const Unmarshal& unmarshal) = 0;

 protected:
  ~Channel() = default;
};

// One interface's proxy. Its object's proxy manager owns it, gives it its
// identity and its channel, and deletes it with the object's last Release.
class Proxy {
 public:
  virtual ~Proxy() = default;
  // The pointer handed out for the interface.
  virtual void* Interface() = 0;
};

struct ProxySite {
  IUnknown* outer;   // the object's identity: AddRef, Release, QueryInterface
  Channel* channel;  // outlives the proxy
};

// Makes the proxy of one interface (client side).
using ProxyFactory = std::unique_ptr<Proxy> (*)(const ProxySite& site);
// Serves one call (server side): reads method `method`'s arguments from
// `in`, calls `object` (a pointer of the stub's interface), writes the
// results to `out` (always, whatever the method returned: the proxy reads
// them alike) and returns the method's HRESULT. A call that is malformed
// (an unknown method, bad arguments, bytes left over: check in.Done()
// before calling the object) must not reach the object: the stub calls
// in.Fail() and returns, and the connection is dropped.
using StubFunction = HRESULT (*)(IUnknown* object, DWORD method, Reader& in, Writer& out);

// Registers the proxy and stub of an interface for this process. E_INVALIDARG
// for a null function or IUnknown/IClassFactory; S_FALSE when the interface
// is already registered (the first registration stays).
HRESULT RegisterInterface(REFIID iid, ProxyFactory proxy, StubFunction stub);

// Base of a hand-written proxy of interface I: IUnknown goes to the object.
template <class I>
class InterfaceProxy : public I, public Proxy {
 public:
  explicit InterfaceProxy(const ProxySite& site) : m_site(site) {}

  void* Interface() override { return static_cast<I*>(this); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return m_site.outer->QueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return m_site.outer->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return m_site.outer->Release(); }

 protected:
  HRESULT Invoke(DWORD method, const Writer& in, const Unmarshal& unmarshal = nullptr) {
    return m_site.channel->Call(__uuidof(I), method, in, unmarshal);
  }

 private:
  ProxySite m_site;
};

// The client process of the call being served on this thread (also while
// IClassFactory::CreateInstance runs for one). False, with *peer left
// alone, when the thread serves no call from another process.
struct CallPeer {
  DWORD processId;
  DWORD userId;
  DWORD groupId;
  std::vector<DWORD> groups;  // supplementary groups, as the kernel gives them
};
bool CurrentCallPeer(CallPeer* peer);

}  // namespace fvp::rpc
