// The command transport against the simulated scanner over the real device
// file: packets byte for byte, data phases as the device splits or joins
// them, busy, check conditions, time-outs and the recoveries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/LLDTypes.h"
#include "device/FolvanixInterface.h"
#include "fvlogtest/recording_sink.h"
#include "fvsim/scanner.h"
#include "fvtest/temp_root.h"
#include "log/LogInterface.h"

namespace {

using fvsim::Bytes;
using fvsim::Fault;

class Transport : public fvtest::RootTest {
 protected:
  void SetUp() override {
    m_sim = fvsim::SimulatedScanner::Start({});
    ASSERT_TRUE(m_sim);
    m_device.SetUniqueName(m_sim->InterfacePath());
    ASSERT_TRUE(m_device.Open());
    ASSERT_TRUE(m_scanner.SetDevice(&m_device));
  }
  void TearDown() override { m_device.Close(); }

  fvsim::ScannerEngine& Engine() { return m_sim->Engine(); }
  LONG LastCondition() { return m_scanner.DecodeSense(m_scanner.SenseCache()); }

  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  CUSBDevice m_device;
  CFolvanixInterface m_scanner;
};

TEST_F(Transport, TestUnitReadySendsTheExactCommandPacket) {
  ASSERT_TRUE(m_scanner.TestUnitReady());
  const BYTE expected[24] = {0x00, 0x00, 0x00, 0x18, 0x00, 0x01, 0x90, 0x00};
  EXPECT_EQ(0, std::memcmp(m_scanner.CommandPacket(), expected, 24));
  auto record = Engine().Record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0].cdb, Bytes(12, 0));
  EXPECT_EQ(LastCondition(), errOK);
}

TEST_F(Transport, InquiryAnswersTheModel) {
  BYTE inquiry[96] = {};
  ASSERT_TRUE(m_scanner.Inquiry(inquiry));
  EXPECT_EQ(inquiry[0], 0x06);
  EXPECT_NE(std::string(reinterpret_cast<char*>(inquiry + 16), 16).find("2650"), std::string::npos);
  EXPECT_EQ(m_scanner.GetFirmwareRevision(), "1.11");
  EXPECT_EQ(Engine().Record().at(0).cdb, (Bytes{0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Transport, DataOutTravelsAsOnePacketBehindTheCommand) {
  Bytes received;
  Engine().AddCommand(0xE1, fvsim::DataPhase::kOut, [&](const fvsim::CommandRequest& r) {
    received = r.dataOut;
    return fvsim::CommandReply::Good();
  });
  const BYTE cdb[10] = {0xE1, 0, 0x85, 0, 0, 0, 0, 0, 12, 0};
  BYTE data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(m_scanner.DoSCSICommand(cdb, 10, data, 12, kDirOut, true));
  EXPECT_EQ(received, Bytes(data, data + 12));  // the engine checked the 24 + 12 byte framing
}

TEST_F(Transport, DataInSurvivesSplitAndJoinedTransfers) {
  Bytes full(96);
  for (int i = 0; i < 96; ++i) full[i] = static_cast<BYTE>(i + 1);
  Bytes shortAnswer(40, 0x5A);
  struct Case {
    const char* what;
    Fault fault;
    Bytes answer;
  };
  const Case cases[] = {
      {"split", Fault::kSplitData, full},
      {"joined", Fault::kJoinStatus, full},
      {"short and joined", Fault::kJoinStatus, shortAnswer},
      {"short, split and joined", Fault::kSplitData, shortAnswer},
  };
  for (const auto& c : cases) {
    Engine().AddCommand(0x12, fvsim::DataPhase::kIn,
                        [&](const fvsim::CommandRequest&) { return fvsim::CommandReply::Good(c.answer); });
    Engine().InjectFault(c.fault);
    if (c.answer.size() < 96 && c.fault == Fault::kSplitData) Engine().InjectFault(Fault::kJoinStatus);
    BYTE buffer[96];
    std::memset(buffer, 0xCC, sizeof buffer);
    const BYTE inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    ASSERT_TRUE(m_scanner.DoSCSICommand(inquiry, 6, buffer, 96, kDirIn, true)) << c.what;
    EXPECT_EQ(m_scanner.GetDataReceived(), c.answer.size()) << c.what;
    EXPECT_EQ(0, std::memcmp(buffer, c.answer.data(), c.answer.size())) << c.what;
    // Nothing beyond what arrived is written.
    for (std::size_t i = c.answer.size(); i < 96; ++i) ASSERT_EQ(buffer[i], 0xCC) << c.what;
  }
  // The next command finds the pipes clean.
  EXPECT_TRUE(m_scanner.TestUnitReady());
}

// An image-sized data phase goes straight into the caller's buffer under
// the same packet rules as a record: split, joined, short, broken off,
// overlong, and more than a status packet behind short data.
TEST_F(Transport, ImageSizedDataFollowsEveryPacketRuleStraightIntoTheBuffer) {
  constexpr DWORD kAsked = 64 * 1024;
  static_assert(kAsked > kDirectReadLength);
  Bytes full(kAsked), part(40000);
  for (DWORD i = 0; i < kAsked; ++i) full[i] = static_cast<BYTE>(i * 7 + 1);
  std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(part.size()), part.begin());
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    const Bytes& answer;
    bool ok;
  };
  const Case cases[] = {
      {"whole", {}, full, true},
      {"split", {Fault::kSplitData}, full, true},
      {"joined", {Fault::kJoinStatus}, full, true},
      {"short", {}, part, true},
      {"short and joined", {Fault::kJoinStatus}, part, true},
      {"short, split and joined", {Fault::kSplitData, Fault::kJoinStatus}, part, true},
      {"broken off", {Fault::kCutData}, full, false},
      {"longer than asked", {Fault::kLengthTooLong}, full, false},
      {"short, joined, junk behind the status", {Fault::kJoinStatus, Fault::kOverlongTail}, part, false},
  };
  m_scanner.SetTimeout(300);
  const BYTE read[10] = {0x28, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0};
  std::vector<BYTE> buffer(kAsked);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine().AddCommand(0x28, fvsim::DataPhase::kIn,
                        [&](const fvsim::CommandRequest&) { return fvsim::CommandReply::Good(c.answer); });
    for (Fault fault : c.faults) Engine().InjectFault(fault, 1, 0x28);
    EXPECT_EQ(m_scanner.DoSCSICommand(read, 10, buffer.data(), kAsked, kDirIn, true), c.ok);
    if (c.ok) {
      EXPECT_EQ(m_scanner.GetDataReceived(), c.answer.size());
      EXPECT_EQ(0, std::memcmp(buffer.data(), c.answer.data(), c.answer.size()));
    } else {
      EXPECT_EQ(LastCondition(), errCannotConnect);
    }
    Engine().ClearFaults();
    EXPECT_TRUE(m_scanner.TestUnitReady()) << "the next command finds the pipes clean";
  }
}

TEST_F(Transport, BadPacketLengthsAreAPhaseFailure) {
  for (Fault fault : {Fault::kShortHeader, Fault::kLengthTooLong}) {
    Engine().InjectFault(fault, 1, 0x12);
    BYTE buffer[96];
    std::memset(buffer, 0xCC, sizeof buffer);
    EXPECT_FALSE(m_scanner.Inquiry(buffer));
    EXPECT_EQ(buffer[0], 0xCC);
    EXPECT_EQ(LastCondition(), errCannotConnect);
  }
  // More than a status packet behind short data.
  Engine().AddCommand(0x12, fvsim::DataPhase::kIn,
                      [](const fvsim::CommandRequest&) { return fvsim::CommandReply::Good(Bytes(10, 1)); });
  Engine().InjectFault(Fault::kJoinStatus, 1, 0x12);
  Engine().InjectFault(Fault::kOverlongTail, 1, 0x12);
  BYTE buffer[96] = {};
  EXPECT_FALSE(m_scanner.Inquiry(buffer));
  EXPECT_EQ(LastCondition(), errCannotConnect);
}

// Exchanges that break the packet rules never pass for answers, and the
// next command finds the pipes clean.
TEST_F(Transport, ExchangesOutOfStepFailOrAreCutBackAndLeaveThePipesClean) {
  m_scanner.SetTimeout(300);
  BYTE inquiry[96] = {};
  // Junk behind a status packet: the status stands, the junk is dropped.
  Engine().InjectFault(Fault::kOverlongTail, 1, 0x00);
  EXPECT_TRUE(m_scanner.TestUnitReady());
  EXPECT_GE(m_sim->PipeResets(1), 1);
  EXPECT_TRUE(m_scanner.Inquiry(inquiry));
  EXPECT_EQ(inquiry[0], 0x06);

  // A data phase the command did not announce: a data packet where the
  // status belongs.
  const BYTE inquiryBlock[6] = {0x12, 0, 0, 0, 96, 0};
  EXPECT_FALSE(m_scanner.DoSCSICommand(inquiryBlock, 6, nullptr, 0, kDirNone, true));
  EXPECT_EQ(LastCondition(), errCannotConnect);
  std::memset(inquiry, 0, sizeof inquiry);
  EXPECT_TRUE(m_scanner.Inquiry(inquiry));
  EXPECT_EQ(inquiry[0], 0x06);

  // A data phase the device does not have: its status packet where the
  // data belongs fails at once, not after the time-out.
  m_scanner.SetTimeout(5000);
  const BYTE readyBlock[6] = {};
  BYTE buffer[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_scanner.DoSCSICommand(readyBlock, 6, buffer, sizeof buffer, kDirIn, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(LastCondition(), errCannotConnect);
  EXPECT_TRUE(m_scanner.TestUnitReady());

  // A data packet that breaks off: no record, no status taken from its data.
  m_scanner.SetTimeout(300);
  Engine().InjectFault(Fault::kCutData, 1, 0x12);
  std::memset(inquiry, 0xCC, sizeof inquiry);
  EXPECT_FALSE(m_scanner.Inquiry(inquiry));
  EXPECT_EQ(LastCondition(), errCannotConnect);
  EXPECT_EQ(inquiry[0], 0xCC);
  EXPECT_TRUE(m_scanner.TestUnitReady());

  // A record the device sends whole but short: a command that needs all
  // of it fails.
  Engine().AddCommand(0x12, fvsim::DataPhase::kIn,
                      [](const fvsim::CommandRequest&) { return fvsim::CommandReply::Good(Bytes(40, 1)); });
  EXPECT_FALSE(m_scanner.Inquiry(inquiry));
  EXPECT_EQ(LastCondition(), errCannotConnect);
  EXPECT_TRUE(m_scanner.TestUnitReady());
}

TEST_F(Transport, RefusedPacketsReportTheirSenseAndKeepTheExchangeInStep) {
  // An unknown command with data: the data packet is taken in with the
  // refusal, not answered as a command of its own.
  const BYTE unknown[10] = {0xF5, 0, 0, 0, 0, 0, 0, 0, 8, 0};
  BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(m_scanner.DoSCSICommand(unknown, sizeof unknown, data, sizeof data, 2, true));
  EXPECT_EQ(LastCondition(), 21);
  EXPECT_TRUE(m_scanner.TestUnitReady());
  EXPECT_EQ(LastCondition(), errOK);

  // A malformed command packet is refused with a sense that says so.
  const BYTE bad[20] = {0x00, 0x00, 0x00, 0x14, 0x00, 0x01, 0x90, 0x00};
  ASSERT_EQ(m_device.Write(bad, sizeof bad, false), sizeof bad);
  BYTE status[16] = {};
  ASSERT_EQ(m_device.Read(status, sizeof status, false), sizeof status);
  EXPECT_EQ(status[15], kStatusCheckCondition);
  BYTE sense[18] = {};
  ASSERT_TRUE(m_scanner.RequestSense(sense));
  EXPECT_EQ(sense[2] & 0x0F, 0x05);
  EXPECT_EQ(sense[12], 0x1A);
}

TEST_F(Transport, BusyIsRepeatedThenGood) {
  Engine().InjectFault(Fault::kBusy, 1, 0x12);
  BYTE buffer[96];
  ASSERT_TRUE(m_scanner.Inquiry(buffer));
  EXPECT_EQ(m_scanner.GetStatusByte(), kStatusGood);
  auto record = Engine().Record();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].status, fvsim::kStatusBusy);
  EXPECT_EQ(record[0].cdb, record[1].cdb);  // the same data length asked again
}

TEST_F(Transport, BusyForeverEndsAtTheTimeout) {
  m_scanner.SetTimeout(300);
  Engine().InjectFault(Fault::kBusy, 1000000, 0x00);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_scanner.TestUnitReady());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The deadline is kept in whole tick-count milliseconds.
  EXPECT_GE(elapsed, std::chrono::milliseconds(295));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(LastCondition(), errCannotConnect);
}

TEST_F(Transport, CheckConditionFetchesSenseAndCachesItOnce) {
  Engine().FailNext(0x00, {0x3, 0x80, 0x0D});
  EXPECT_FALSE(m_scanner.TestUnitReady());
  EXPECT_EQ(LastCondition(), 10);
  EXPECT_EQ(m_scanner.GetLastError(), L"DOUBLE FEED ERROR");
  EXPECT_EQ(Engine().Record().size(), 2u);  // the command and the automatic REQUEST SENSE

  BYTE sense[18] = {};
  EXPECT_FALSE(m_scanner.RequestSense(sense));  // answered from the cache
  EXPECT_EQ(Engine().Record().size(), 2u);
  EXPECT_EQ(sense[12], 0x80);
  EXPECT_EQ(sense[13], 0x0D);
  EXPECT_EQ(m_scanner.GetStatusByte(), kStatusGood);
  EXPECT_TRUE(m_scanner.RequestSense(sense));  // the next one goes to the device
  EXPECT_EQ(Engine().Record().size(), 3u);
}

TEST_F(Transport, ShortReadDeliversExactlyTheBytesReceived) {
  // A read that ends early: 30 of 64 bytes, then a check condition with
  // end-of-medium and the residue in InfoBytes.
  Engine().AddCommand(0x28, fvsim::DataPhase::kIn, [](const fvsim::CommandRequest& r) {
    fvsim::Sense eom{0x0, 0x00, 0x00, 0x40, r.length - 30};
    return fvsim::CommandReply::Check(eom, Bytes(30, 0xAB));
  });
  const BYTE cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 64, 0};
  BYTE buffer[64];
  std::memset(buffer, 0xCC, sizeof buffer);
  EXPECT_FALSE(m_scanner.DoSCSICommand(cdb, 10, buffer, 64, kDirIn, true));
  EXPECT_EQ(m_scanner.GetDataReceived(), 30u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(buffer[i], i < 30 ? 0xAB : 0xCC) << i;
  const BYTE* sense = m_scanner.SenseCache();
  DWORD residue;
  std::memcpy(&residue, sense + 3, 4);  // host order in the cache
  EXPECT_EQ(residue, 34u);
  EXPECT_EQ(sense[2] & 0x40, 0x40);
}

TEST_F(Transport, TimeoutCancelsAndIsNotRepeated) {
  m_scanner.SetTimeout(300);
  Engine().InjectFault(Fault::kNoAnswer, 1, 0x00);
  EXPECT_FALSE(m_scanner.TestUnitReady());
  EXPECT_EQ(m_device.GetLastIoError(), 0u);  // the automatic sense ran after the time-out
  auto record = Engine().Record();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].opcode(), 0x00);
  EXPECT_EQ(record[1].opcode(), 0x03);
  // A failed command never reads as success, even when the device has no sense.
  EXPECT_EQ(LastCondition(), errCannotConnect);
  EXPECT_TRUE(m_scanner.TestUnitReady());
}

TEST_F(Transport, LostHandleIsReopenedOnceAndStallResetOnce) {
  Engine().InjectFault(Fault::kStaleHandle, 1, 0x00);
  EXPECT_TRUE(m_scanner.TestUnitReady());
  EXPECT_EQ(m_sim->ConnectionsAccepted(), 2);

  Engine().InjectFault(Fault::kResetConnection, 1, 0x00);
  EXPECT_TRUE(m_scanner.TestUnitReady());
  EXPECT_EQ(m_sim->ConnectionsAccepted(), 3);

  Engine().InjectFault(Fault::kStallOut, 1, 0x00);
  EXPECT_TRUE(m_scanner.TestUnitReady());
  EXPECT_EQ(m_sim->PipeResets(2), 1);

  // A second failure of the repeated transfer is returned.
  Engine().InjectFault(Fault::kStaleHandle, 2, 0x00);
  EXPECT_FALSE(m_scanner.TestUnitReady());
  Engine().ClearFaults();
}

// Every read of the answer is asked for before the write goes out, so the
// device finds them waiting when it has handled the command: no data (the
// status read), a record (its packet and the status), an image-sized block
// (the packet's header, its data and the status), and data out (the status
// read queued with the data packet).
TEST_F(Transport, EachWriteFindsTheReadOfItsAnswerWaiting) {
  constexpr DWORD kBlock = 64 * 1024;
  int readsWhenHandled = -1;
  const auto handled = [&](Bytes answer) {
    return [&, answer](const fvsim::CommandRequest&) {
      readsWhenHandled = m_sim->ReadsRequested();
      return fvsim::CommandReply::Good(answer);
    };
  };
  Engine().AddCommand(0x00, fvsim::DataPhase::kNone, handled({}));
  Engine().AddCommand(0x12, fvsim::DataPhase::kIn, handled(Bytes(96, 1)));
  Engine().AddCommand(0x28, fvsim::DataPhase::kIn, handled(Bytes(kBlock, 2)));
  Engine().AddCommand(0xE1, fvsim::DataPhase::kOut, handled({}));
  struct Case {
    const char* what;
    BYTE opcode;
    DWORD length;
    int direction;
    int reads;  // waiting when the device has handled the command
  };
  const Case cases[] = {{"no data", 0x00, 0, kDirNone, 1},
                        {"record", 0x12, 96, kDirIn, 2},
                        {"block", 0x28, kBlock, kDirIn, 3},
                        {"data out", 0xE1, 12, kDirOut, 1}};
  std::vector<BYTE> buffer(kBlock, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BYTE cdb[10] = {c.opcode, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (c.opcode == 0x12) cdb[4] = 96;
    if (c.opcode == 0x28) cdb[6] = kBlock >> 16;  // bytes 6 to 8: the transfer length
    if (c.opcode == 0xE1) cdb[8] = 12;
    const int before = m_sim->ReadsRequested();
    ASSERT_TRUE(m_scanner.DoSCSICommand(cdb, c.opcode == 0x00 || c.opcode == 0x12 ? 6 : 10, buffer.data(),
                                        c.length, c.direction, true));
    EXPECT_EQ(readsWhenHandled, before + c.reads);
  }
}

// The reads queued behind a command expect the data packet whole and the
// status apart; a device that cuts its answer otherwise still delivers every
// byte once to its place: a transfer that ends inside the packet's header,
// the status joined to it, and a stray transfer behind a joined status,
// which the queued status read meets (it is dropped with the pipes reset,
// so the next command finds them clean). For a record and an image block.
TEST_F(Transport, AnswersCutOtherwiseThanTheQueuedReadsLandWhereTheyBelong) {
  m_scanner.SetTimeout(300);
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    bool whole;  // else shorter than asked, by more than a status packet
  };
  const Case cases[] = {
      {"header split", {Fault::kSplitHeader}, true},
      {"header split, short and joined", {Fault::kSplitHeader, Fault::kJoinStatus}, false},
      {"header split, whole and joined", {Fault::kSplitHeader, Fault::kJoinStatus}, true},
      {"short and joined, a stray transfer behind", {Fault::kJoinStatus, Fault::kStrayTransfer}, false},
      {"whole and joined, a stray transfer behind", {Fault::kJoinStatus, Fault::kStrayTransfer}, true},
  };
  for (const DWORD asked : {DWORD{96}, DWORD{64 * 1024}}) {
    Bytes full(asked);
    for (DWORD i = 0; i < asked; ++i) full[i] = static_cast<BYTE>(i * 13 + 5);
    const Bytes part(full.begin(), full.begin() + asked / 2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (asked > kDirectReadLength ? ", block" : ", record"));
      const Bytes& answer = c.whole ? full : part;
      Engine().AddCommand(0x28, fvsim::DataPhase::kIn,
                          [&](const fvsim::CommandRequest&) { return fvsim::CommandReply::Good(answer); });
      for (Fault fault : c.faults) Engine().InjectFault(fault, 1, 0x28);
      const BYTE read[10] = {0x28, 0, 0, 0, 0, 0, BYTE(asked >> 16), BYTE(asked >> 8), BYTE(asked), 0};
      std::vector<BYTE> buffer(asked, 0xCC);
      ASSERT_TRUE(m_scanner.DoSCSICommand(read, 10, buffer.data(), asked, kDirIn, true));
      EXPECT_EQ(m_scanner.GetDataReceived(), answer.size());
      EXPECT_EQ(0, std::memcmp(buffer.data(), answer.data(), answer.size()));
      if (asked <= kDirectReadLength) {  // a record's buffer gets its bytes only
        for (std::size_t i = answer.size(); i < asked; ++i) ASSERT_EQ(buffer[i], 0xCC) << i;
      }
      Engine().ClearFaults();
      BYTE inquiry[96] = {};
      EXPECT_TRUE(m_scanner.Inquiry(inquiry)) << "the next command finds the pipes clean";
      EXPECT_EQ(inquiry[0], 0x06);
    }
  }
}

// A transfer the device sends behind a status packet, which no read of
// that exchange asked for, stands in for no answer of the next command:
// that command's own status (a refusal as well) and data count, whatever
// its data phase, as they count without the stray.
TEST_F(Transport, AStrayTransferBehindAStatusStandsInForNoLaterAnswer) {
  m_scanner.SetTimeout(300);
  constexpr DWORD kBlock = 64 * 1024;
  Bytes block(kBlock), received;
  for (DWORD i = 0; i < kBlock; ++i) block[i] = static_cast<BYTE>(i * 11 + 3);
  Engine().AddCommand(0x28, fvsim::DataPhase::kIn,
                      [&](const fvsim::CommandRequest&) { return fvsim::CommandReply::Good(block); });
  Engine().AddCommand(0xE1, fvsim::DataPhase::kOut, [&](const fvsim::CommandRequest& r) {
    received = r.dataOut;
    return fvsim::CommandReply::Good();
  });
  const fvsim::Sense refusal{0x5, 0x26, 0x00};
  const BYTE write[10] = {0xE1, 0, 0x85, 0, 0, 0, 0, 0, 4, 0};
  BYTE out[4] = {9, 8, 7, 6};
  std::vector<BYTE> buffer(kBlock);
  BYTE inquiry[96];
  struct Case {
    const char* what;
    std::uint8_t opcode;
    bool refused;
  };
  const Case cases[] = {
      {"no data, refused", 0x00, true}, {"no data", 0x00, false},      {"data out, refused", 0xE1, true},
      {"data out", 0xE1, false},        {"record", 0x12, false},       {"record, refused", 0x12, true},
      {"image block", 0x28, false},
  };
  auto run = [&](std::uint8_t opcode) {
    std::fill(buffer.begin(), buffer.end(), 0);
    std::memset(inquiry, 0, sizeof inquiry);
    received.clear();
    if (opcode == 0x00) return m_scanner.TestUnitReady();
    if (opcode == 0x12) return m_scanner.Inquiry(inquiry);
    if (opcode == 0xE1) return m_scanner.DoSCSICommand(write, 10, out, 4, kDirOut, true);
    const BYTE read[10] = {0x28, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0};
    return m_scanner.DoSCSICommand(read, 10, buffer.data(), kBlock, kDirIn, true);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What the command answers without a stray ahead of it.
    if (c.refused) Engine().FailNext(c.opcode, refusal);
    const bool alone = run(c.opcode);
    const LONG aloneCondition = LastCondition();
    ASSERT_EQ(alone, !c.refused);

    Engine().InjectFault(Fault::kStrayTransfer, 1, 0x01);  // behind the status of a command of its own
    const BYTE rewind[6] = {0x01, 0, 0, 0, 0, 0};
    Engine().AddCommand(0x01, fvsim::DataPhase::kNone,
                        [](const fvsim::CommandRequest&) { return fvsim::CommandReply::Good(); });
    ASSERT_TRUE(m_scanner.DoSCSICommand(rewind, 6, nullptr, 0, kDirNone, true));
    Engine().ClearRecord();
    if (c.refused) Engine().FailNext(c.opcode, refusal);
    EXPECT_EQ(run(c.opcode), alone);
    EXPECT_EQ(LastCondition(), aloneCondition);
    if (!c.refused && c.opcode == 0xE1) {
      EXPECT_EQ(received, Bytes(out, out + 4));
    }
    if (!c.refused && c.opcode == 0x12) {
      EXPECT_EQ(inquiry[0], 0x06);
    }
    if (c.opcode == 0x28) {
      EXPECT_EQ(0, std::memcmp(buffer.data(), block.data(), kBlock));
    }
    const auto record = Engine().Record();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record[0].opcode(), c.opcode) << "sent once, first";
    for (std::size_t i = 1; i < record.size(); ++i) EXPECT_EQ(record[i].opcode(), 0x03) << "then only its sense";
    EXPECT_TRUE(m_scanner.TestUnitReady()) << "and the pipes are clean after it";
  }
}

// The write behind queued reads enters and leaves its trace under its own
// name, on success and on a failure it does not recover from.
TEST_F(Transport, TheTraceLinesOfAWriteBehindReadsPair) {
  // Every line of the devices' log, all levels on while it is installed.
  auto sink = std::make_shared<fvlogtest::RecordingSink>(fvlogtest::Levels::AllOnWhileAlive);
  g_LogObject.Set(sink);
  {
    CUSBDevice device;
    device.SetUniqueName(m_sim->InterfacePath());
    ASSERT_TRUE(device.Open());
    CFolvanixInterface scanner;
    ASSERT_TRUE(scanner.SetDevice(&device));
    BYTE inquiry[96];
    EXPECT_TRUE(scanner.TestUnitReady());
    EXPECT_TRUE(scanner.Inquiry(inquiry));
    Engine().InjectFault(Fault::kStaleHandle, 2, 0x00);
    EXPECT_FALSE(scanner.TestUnitReady());
    Engine().ClearFaults();
    device.Close();
  }
  g_LogObject.TakeIf(sink.get());
  const std::wstring entry = L"Device WriteBehindReads Entered.";
  const std::wstring exit = L"Device WriteBehindReads Exit.";
  int open = 0, entries = 0;
  for (const auto& line : sink->Messages()) {
    if (line.rfind(entry, 0) == 0) {
      EXPECT_EQ(open, 0) << "entered again before its exit";
      ++open;
      ++entries;
    } else if (line.rfind(exit, 0) == 0) {
      EXPECT_EQ(open, 1) << "an exit without its entry";
      --open;
    }
  }
  EXPECT_GE(entries, 3);
  EXPECT_EQ(open, 0) << "the last entry has no exit";
}

TEST_F(Transport, ADataLengthWithoutBufferRunsWithoutDataPhase) {
  const BYTE cdb[6] = {0x00, 0, 0, 0, 0, 0};
  EXPECT_TRUE(m_scanner.DoSCSICommand(cdb, 6, nullptr, 0, kDirIn, true));
  EXPECT_EQ(m_sim->ReadsRequested(), 1);  // the status packet only
  BYTE big[13] = {};
  EXPECT_FALSE(m_scanner.DoSCSICommand(big, 13, nullptr, 0, kDirNone, true));
  EXPECT_EQ(Engine().Record().size(), 1u);  // refused before anything was sent
}

TEST_F(Transport, SetDeviceKeepsASupportedDevice) {
  CUSBDevice other;
  other.SetUniqueName(L"\\\\?\\usb#vid_2f3a&pid_0999#X#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  CFolvanixInterface fresh;
  EXPECT_FALSE(fresh.SetDevice(&other));
  EXPECT_TRUE(m_scanner.SetDevice(&other));
  EXPECT_EQ(m_scanner.GetDevice(), &m_device);
  EXPECT_EQ(m_scanner.GetDeviceEntry(), 1);
}

TEST_F(Transport, FirstOpenResetsBothPipesTwiceAndRestoresTheTimeout) {
  CUSBDevice fresh;
  fresh.SetUniqueName(m_sim->InterfacePath());
  fresh.SetTimeout(1234);
  ASSERT_TRUE(fresh.Open(true));
  EXPECT_EQ(m_sim->PipeResets(1), 2);
  EXPECT_EQ(m_sim->PipeResets(2), 2);
  EXPECT_EQ(m_sim->ReadsRequested(), 1);  // one drain read, which found nothing
  EXPECT_EQ(fresh.GetTimeout(), 10000u);
  fresh.Close();
}

}  // namespace
