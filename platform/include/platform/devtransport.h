// The transport under the still-image device file: what carries a device
// file's transfers to its device. The device file (devicefile.h) keeps the
// Windows semantics (handles, OVERLAPPED, events, CancelIo); a transport
// only moves bytes. SocketTransport speaks the device wire (devwire.h) to
// the process that serves the device; NullTransport has no device at all.
// A backend for real USB hardware implements the same interface.
//
// Contract:
// - A transport works under the lock its device file gives it: every call
//   below is made with that lock held, and the transport calls its sink
//   with that lock held. Between the two, the device file's state and the
//   transport's are one.
// - StartRead/StartWrite/StartReset begin one transfer, named by an id the
//   device file chooses. They answer ERROR_IO_PENDING, after which the
//   sink is told exactly once (Done) unless Forget comes first, or a Win32
//   code for a transfer that never began (the sink is never told).
// - A read delivers at most `size` bytes: the next transfer the device
//   sends, or its first part when it is longer (the rest goes to the next
//   read). The transport writes into the read's buffer only with the lock
//   held, so once Forget returns nothing is written there any more; it may
//   receive straight into the buffer (the image data's one copy).
// - Codes of Done: ERROR_SUCCESS; ERROR_GEN_FAILURE (31) for a stalled pipe
//   or more data than asked for; ERROR_ACCESS_DENIED (5) for a stale
//   handle; ERROR_DEVICE_NOT_CONNECTED (1167) once the device went away,
//   after which every start fails at once with 1167.
// - Pump is called without the lock, by a thread waiting for a transfer
//   of this file: it may take in the device's answers on that thread
//   (ending transfers through the sink as usual) instead of leaving them to
//   a thread of its own. A transport must still end its transfers when
//   nobody pumps.
// - Close is called without the lock, once; no Done follows it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/types.h"

namespace fvp {

class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // Transfer `id` ended with `code` after `bytes`; called with the lock held.
  virtual void Done(std::uint32_t id, DWORD code, DWORD bytes) = 0;
};

enum class TransferPipe : std::uint16_t { kIn = 1, kOut = 2 };

class DeviceTransport {
 public:
  virtual ~DeviceTransport() = default;
  virtual DWORD StartRead(std::uint32_t id, void* buffer, DWORD size) = 0;
  virtual DWORD StartWrite(std::uint32_t id, const void* data, DWORD size) = 0;
  // Clears a stall on the pipe; done when the device acknowledges.
  virtual DWORD StartReset(std::uint32_t id, TransferPipe pipe) = 0;
  // The device file no longer waits for the transfer: it is dropped, and
  // nothing is written into its buffer any more.
  virtual void Forget(std::uint32_t id, TransferPipe pipe) = 0;
  // The eventfd a pumping thread's wait rings, or -1: no pumping.
  virtual int Doorbell() { return -1; }
  // Waits at most `timeoutMs` for an answer or for the doorbell and takes
  // in what arrived; false when it cannot (nothing is outstanding, or
  // another thread receives), and the caller sleeps instead.
  virtual bool Pump(int timeoutMs) {
    (void)timeoutMs;
    return false;
  }
  // Ends the connection; the transport's threads are gone when it returns.
  virtual void Close() = 0;
};

// A connection to the device wire's endpoint at `socketPath`; null (and
// `*error` set) when it cannot be made.
std::unique_ptr<DeviceTransport> OpenSocketTransport(const std::string& socketPath, std::mutex& lock,
                                                     TransferSink& sink, DWORD* error);
// A transport without a device: every transfer fails at once with
// ERROR_DEVICE_NOT_CONNECTED.
std::unique_ptr<DeviceTransport> NullTransport();

}  // namespace fvp
