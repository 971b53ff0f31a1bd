// A simulated scanner on the machine: registered in the device table,
// serving its endpoint socket, answering through its engine with the
// command set of a SimulatedDevice.
//
// Contract: Start registers the device (present from then on) and listens
// on "<root>/run/dev/<serial>.sock"; every connection the host's device
// file makes is served on its own thread, frames checked as devwire.h
// says. Destroying the object closes every connection (pending host
// transfers fail as on a removed device) and withdraws the device; a
// crashed simulator withdraws it too, since its registration dies with it.
// Several scanners may run in one process (distinct serials). A reset of
// pipe 1 drops the bulk-in data not yet read; a reset of pipe 2 makes the
// engine forget a command that waits for its data, so an exchange that
// failed half-way leaves nothing behind for the next one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fvsim/device.h"
#include "fvsim/engine.h"
#include "platform/devtable.h"
#include "platform/types.h"

namespace fvsim {

struct ScannerOptions {
  std::wstring serial = L"FV2650SIM01";  // instance part of the device path: [A-Za-z0-9]
  unsigned driverIndex = 0;              // nnnn of the driver key
  std::uint32_t vendorId = 0;            // 0: the model's (device_ids.h)
  std::uint32_t productId = 0;
  DeviceSettings device;  // its productId follows the one above when 0
};

// The table entry a scanner with these options registers.
fvp::DeviceEntry MakeDeviceEntry(const ScannerOptions& options, const std::string& endpoint);

class SimulatedScanner {
 public:
  // Null on failure with a Win32 code in `error` (ERROR_BUSY: a scanner of
  // that serial is served already; ERROR_INVALID_PARAMETER: bad serial).
  static std::unique_ptr<SimulatedScanner> Start(const ScannerOptions& options, DWORD* error = nullptr);
  ~SimulatedScanner();
  SimulatedScanner(const SimulatedScanner&) = delete;
  SimulatedScanner& operator=(const SimulatedScanner&) = delete;

  ScannerEngine& Engine() { return m_engine; }
  // The state behind the engine's command set (device.h).
  SimulatedDevice& Device() { return *m_device; }
  const fvp::DeviceEntry& Entry() const { return m_registration->Entry(); }
  const std::wstring& InterfacePath() const { return Entry().interfacePath; }

  // Number of host connections accepted so far (a reopen makes one more).
  int ConnectionsAccepted() const { return m_accepted.load(); }
  // Connections closed at once because the peer may not use the device.
  int ConnectionsRefused() const { return m_refused.load(); }
  // Bulk-in requests (reads) the host sent so far, over every connection.
  int ReadsRequested() const { return m_reads.load(); }
  // Pipe resets received so far, by pipe (index 1 and 2).
  int PipeResets(int pipe) const { return pipe == 1 ? m_resets[0].load() : m_resets[1].load(); }
  // Drops every open connection now (the host sees the device go away).
  void DropConnections();

 private:
  SimulatedScanner() = default;
  void AcceptLoop();
  void Serve(int fd);

  ScannerEngine m_engine;
  std::unique_ptr<SimulatedDevice> m_device;  // answers the engine's commands
  std::unique_ptr<fvp::DeviceRegistration> m_registration;
  std::string m_socketPath;
  int m_listenFd = -1;
  std::thread m_acceptThread;
  std::mutex m_lock;               // guards the two lists below
  std::vector<int> m_connections;  // open connection sockets
  std::vector<std::thread> m_threads;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_refused{0};
  std::atomic<int> m_reads{0};
  std::atomic<int> m_resets[2]{};
};

}  // namespace fvsim
