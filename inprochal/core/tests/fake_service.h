// The fake HAL service the in-process HAL's tests connect to: one local
// server (inproc_fake_service) that registers the service classes of the
// digits 0 to 8 and keeps one journal of every call its objects receive.
//
// Every object:
// - LockScanner: journals "lock <pid> <timeout>"; sets *lpStatus to 5 and
//   answers 170 when the timeout is 170, else S_OK.
// - UnlockScanner: journals "unlock"; *lpStatus = 5; S_OK.
// - Control: E_POINTER for a null out pointer; otherwise journals
//   "control <word in hex> <xml in, or (null)> <pvBufIn: vt:value>" and
//   answers by code: QRNHAL_CC_POLL_BUTTONS gives the journal so far (lines
//   joined by the record separator U+001E) in *strXMLOut and journals nothing; 35 answers
//   E_ACCESSDENIED for digit 5 and 12 for digit 6, else S_OK; 8 answers 12
//   when the document contains "refuse"; 3 writes 2 into *pvBufOut; any
//   other code copies strXMLIn to *strXMLOut and answers S_OK.
//   QRNHAL_CC_WRITE_FIRMWARE stores strXMLIn as the metadata scenario of the
//   next Reads (below), journals nothing and answers S_OK.
// - Read: journals "read <raster>|<meta>|<level>"; E_FAIL when the raster
//   name is "fail". Otherwise it acts out the scenario, ";"-separated
//   key=value words: mode=ok (default: write the block, S_OK), none (write
//   nothing, S_OK), fail (write nothing, E_FAIL), failwrite (write, E_FAIL);
//   doc=<text> (default "<Operation><Result/></Operation>", no ";" in it);
//   data=<n> background bytes (byte i is i % 251); sides=<n> (default 2);
//   and header fields written as given: xml=<XmlOffset>, dataoffset=<n>,
//   datasize=<n>; noterm=1 fills the buffer after the document without a
//   null. The block goes to the mapping named by the meta argument unless
//   it is "None".
// Object creation journals "create <digit>". Started with "-Embedding" by
// activation; it ends when it has had no object for 500 ms.
#pragma once

#include "hal/QRNHAL.h"

inline constexpr unsigned kFakeServiceDigits = 9;  // digits 0 to 8 are served; 9 is never registered
