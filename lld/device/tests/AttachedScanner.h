// A simulated scanner with a driver-side interface attached to it over the
// real device file, for the device layer's tests.
#pragma once

#include <memory>

#include "device/FolvanixInterface.h"
#include "fvsim/scanner.h"

struct AttachedScanner {
  std::unique_ptr<fvsim::SimulatedScanner> sim;
  CUSBDevice device;
  CFolvanixInterface scanner;

  // Starts the simulator and attaches the interface; false on any failure.
  bool Start(const fvsim::ScannerOptions& options = {}) {
    sim = fvsim::SimulatedScanner::Start(options);
    if (!sim) return false;
    device.SetUniqueName(sim->InterfacePath());
    return device.Open() && scanner.SetDevice(&device);
  }
  ~AttachedScanner() { device.Close(); }
};
