// The driver's shared vocabulary: control words, result codes, status and
// read boundaries. Values are part of the driver's interface: the HAL
// service and the front ends compare them.
#pragma once

#include "platform/types.h"

// ---- Control word --------------------------------------------------------
// Bits 31 to 27 announce what a call needs; the export layer checks them
// before dispatch. Codes are compared as whole words.
enum LLDControlCode : DWORD {
  ccFlagDevice = 0x80000000u,     // pvDevHandle names an open, idle device
  ccFlagXmlIn = 0x40000000u,      // strXMLIn is given
  ccFlagXmlOut = 0x20000000u,     // pstrOut is given
  ccFlagBufferIn = 0x10000000u,   // pIn and a nonzero stSizeIn
  ccFlagBufferOut = 0x08000000u,  // pOut, pstOutBuffSize and a nonzero capacity

  // Driver-level codes, answered by the export layer.
  ccGetDeviceList = 0x20000003u,
  ccOpenScanner = 0x48000004u,
  ccGetNamespaceList = 0x20000006u,
  ccGetSchema = 0x60000007u,

  // Device codes, answered by the driver object.
  ccLockScanner = 0x90000001u,
  ccUnlockScanner = 0x80000002u,
  ccCloseScanner = 0x80000005u,
  ccGetStatus = 0x88000008u,
  ccGetScannerInfo = 0xA0000009u,
  ccPollSensor = 0xC800000Au,
  ccGetSupportedSettings = 0xA000000Bu,
  ccGetCurrentSettings = 0xA000000Cu,
  ccSetCurrentSettings = 0xC000000Du,
  ccResetCurrentSettings = 0xA000000Eu,
  ccResetHardware = 0x8000000Fu,
  ccCancelOperation = 0x80000010u,
  ccGetFirmwareVersion = 0xA0000011u,
  ccWriteFirmware = 0xD0000012u,
  ccPollButton = 0xC8000013u,
  ccGetIndicator = 0xC8000014u,
  ccSetIndicator = 0xD0000015u,
  ccExecControl = 0xD0000016u,
  ccResetScannerCounter = 0xD0000017u,
  ccSessionStateChanged = 0x90000018u,
  ccGetCalibrationStatus = 0xB8000019u,
  ccStartCalibration = 0xA000001Au,
  ccPollButtons = 0xA000001Bu,
  ccGetBackgroundData = 0xA000001Du,
  ccWriteDefaultFirmware = 0x8000001Eu,
  ccGetCleaningStatus = 0xB800001Fu,
  ccStartCleaning = 0xA0000020u,
  ccLCDSplash = 0x80000021u,
  ccSetLCDColors = 0x90000022u,
  ccWriteToLCD = 0x90000023u,
  ccPassThrough = 0xE0000024u,
};

// ---- Result codes --------------------------------------------------------
// 0 success; 1 to 74 device conditions decoded from sense data; 0x8000 and
// up conditions of the driver. Inside the scan path a value is also thrown.
enum LLDError : LONG {
  errOK = 0,

  // Device conditions, decoded from sense data (device/SenseTable.cpp).
  errUnknownCondition = 1,  // a sense the table does not list
  errPaperJam = 2,
  errNotReady = 3,
  errCoverOpen = 4,
  errScannerStopped = 5,
  errAdfStopped = 6,
  errNoDocument = 7,  // no documents loaded
  errMediaLength = 9,
  errDoubleFeedStop = 10,  // a double feed that stops the scan
  errEngineFault = 11,     // an internal error of the engine, a barcode error
  errBadParameter = 14,
  errEepromFault = 16,
  errParityError = 17,
  errLampFailure = 18,
  errMechanicalFault = 19,
  errCarriageFault = 20,
  errInvalidCommand = 21,
  errInvalidCdbField = 22,
  errUnitNotSupported = 23,
  errInvalidListField = 24,
  errInvalidWindows = 25,
  errOutOfScanArea = 26,
  errMessageError = 27,
  errTransferError = 28,
  errSkew = 67,
  errNoManualPaper = 68,   // a manually fed sheet has not come yet
  errRestartFailed = 69,   // the device did not start again
  errDoubleFeedWait = 70,  // a double feed the scan goes on after
  errFoldedCornerStop = 71,
  errFoldedCornerWait = 72,  // a folded corner the scan goes on after
  errStapled = 73,
  errImprinterCoverOpen = 74,

  // Conditions of the driver.
  errCannotConnect = 0x8000,
  errTimeout = 0x8001,
  errDriverCrashed = 0x8002,
  errInvalidHandle = 0x8003,
  errInvalidXml = 0x8004,
  errInvalidParameter = 0x8005,
  errInvalidXmlValue = 0x8006,
  errWrongSequence = 0x8007,
  errScannerInUse = 0x8008,
  errOutOfMemory = 0x8009,
  errNotImplemented = 0x800A,
  errLampWarmingUp = 0x800B,
  errValueAdjusted = 0x800C,
};

// ---- Status (m_ulStatus, and the value of ccGetStatus) ---------------------
enum LLDStatus : ULONG {
  statusClosed = 0,
  statusOpen = 1,
  statusLocked = 2,
  statusWarmingUp = 3,  // front ends treat this and above as busy
  statusScanning = 4,
};

// ---- Read boundaries --------------------------------------------------------
enum LLDBoundary : DWORD {
  boundaryBlock = 1,    // more data of this image follows
  boundaryImage = 2,    // one side ended, another side of the sheet is open
  boundaryPage = 3,     // the last open image of the sheet ended
  boundarySession = 6,  // the session ended; the next Read starts a new one
};
