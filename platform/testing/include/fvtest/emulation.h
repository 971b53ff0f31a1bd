// What a test can rely on when the tree's programs run under an emulator.
#pragma once

namespace fvtest {

// True when a bus error raised by memory cut short under a mapping reports
// the address that faulted. qemu-user 7.2 reports it a page too far for
// 32-bit programs, so the mapping guard cannot tell which view was cut:
// tests of that guard skip there, and run everywhere else. Asked of a
// child process once.
bool BusErrorsReportTheirAddress();

}  // namespace fvtest
