// The whole system's part of the scan benchmark (scan_bench.cpp): the batch
// through fv2650scan's path, and a control call's round trip beside a raw
// Unix-socket ping-pong between two processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// A simulator process with `sheets` plain sheets in the machine root the
// process names (with `serial`, a device of its own beside the default
// one); stopped with the object.
struct BenchSimulator {
  pid_t pid = -1;
  std::string path;  // its device path
  bool Start(const std::string& bin, unsigned sheets, const std::string& serial = "");
  // Stops it; the CPU time (user and system) it used, 0 when none ran.
  double Stop();
  ~BenchSimulator();
};

// Runs the program args[0] of `bin` with the arguments after it, its output
// dropped, to its end; its exit status (-1 when it did not run).
int RunProgram(const std::string& bin, std::vector<std::string> args);

struct StackFigures {
  unsigned long long bytes = 0;  // image bytes of the batch
  double seconds = 0;            // from the first sheet asked for to the session's end
  double controlPerSecond = 0;   // code 1 through the in-process HAL and the service, round trips
  double directPerSecond = 0;    // code 1 to the service's object itself (its proxy), round trips
  double pingPongPerSecond = 0;  // 64 bytes there and back between two processes
  double statusPerSecond = 0;    // the status query through the in-process HAL and the service (locked)
  double driverStatusPerSecond = 0;  // the driver's own status query, in the same rounds
  double cpu = 0;                // CPU seconds of this process (the front end) during the scan
  double deviceCpu = 0;          // of the simulator, its whole run
  double serviceCpu = 0;         // of the HAL service's process, from its start to the scan's end
  long servicePeakKiB = 0;       // the service's peak resident memory
  unsigned long long mappedBytes = 0;  // the raster blocks the front end maps and the service holds
};

// The main job, timed as a user runs it: `sheets` duplex colour sheets at
// `dpi` written to files by the fv2650scan program, through the full stack
// and with --driver-only in turn for `rounds` rounds (the order turned each
// round), each run from a fresh simulator; the fastest run of each counts.
struct JobFigures {
  double stackSeconds = 0, driverSeconds = 0;  // the program's whole run, fastest
  double stackMedian = 0, driverMedian = 0;    // the median run
  long stackPeakKiB = 0, driverPeakKiB = 0;    // the front end's peak resident memory, highest
  long servicePeakKiB = 0;                     // the service's, after its last run
  unsigned long long payloadBytes = 0;         // the shared blocks the front end maps for the job
  unsigned long long fileBytes = 0;            // the files one run writes
};
int RunMainJob(const std::string& bin, unsigned sheets, int dpi, int rounds, JobFigures* out);

// What this machine charges for the first touch of a fresh page (anonymous
// memory: a fault and a zeroed page), in microseconds, the best of a few rounds.
double FreshPageMicros();

// Round trips per second of a raw ping-pong with a child process (64 bytes
// there and back over a Unix stream socket), best of several rounds.
double PingPongRate();

// Starts a simulator with `sheets` sheets in the machine root the process
// names, installs and starts its HAL service with fv2650install and fvsvc
// from `bin`, scans the batch through the in-process HAL (duplex colour at
// `dpi`, images counted, not written), measures the CPU of the front end,
// the service and the simulator and the round trips, and removes what it
// installed. `driverStatus`, one status query of the driver's own on a
// locked handle, is timed in the same rounds as the status query through
// the stack. 0 on success, else a message on stderr.
int RunStackPhase(const std::string& bin, unsigned sheets, int dpi, const std::function<bool()>& driverStatus,
                  StackFigures* out);
