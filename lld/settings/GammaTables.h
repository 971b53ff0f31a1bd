// Tone tables the device applies per side and colour channel. They are
// built from the 8-bit tables every stream of the supported-settings
// document holds (Gamma > EightBit), bent by the stream's brightness,
// contrast and gamma correction, clamped at its black and white levels and
// mirrored into the form the device expects. Handed out by
// CQRNScannerSettingsBase::GetGammaTable.
//
// Include as "settings/GammaTables.h" (link `lld_settings`).
//
// Contract:
// - ParseGammaTables reads the store (every stream, selected or not) and
//   writes only the four blocks it is given: first source front, back,
//   second source front, back. The caller commits them, so a false result
//   leaves the model's own tables as they were. Failures are logged at
//   error level through `settings`.
// - A document source goes to the pair its Priority names (1 the second,
//   any other non-negative value the first); without Priority the pairs
//   alternate, starting with the first.
// - False when there is no document source, a document source has no
//   image source, or a stream lacks its type, brightness, contrast, gamma,
//   a table (or a table does not parse) or, for "Mono", its bit-depth
//   reduction. An image source without type or without streams only ends
//   its document source: the result is then false only when that was the
//   last document source.
// - The store's cursor is moved (to wherever the last lookup left it).
// - ToneCurve is pure: brightness 128, contrast 128 and gamma 1.0 give the
//   identity; any gamma (zero, negative, not a number) gives a level in
//   0..255.
#pragma once

#include "platform/types.h"
#include "settings/SettingsRecords.h"

class CQRNScannerSettingsBase;
class MSXML6StoreBSTR;

bool ParseGammaTables(CQRNScannerSettingsBase& settings, MSXML6StoreBSTR& store, GammaBlock (&blocks)[4]);

// Output level for an input level (brightness and contrast 1..255, 128
// neutral; gamma 1.0 neutral).
BYTE ToneCurve(BYTE byLevel, BYTE byBrightness, BYTE byContrast, double dGamma);

// Turns the first 256 entries of every slot by half a revolution about the
// centre of the level square: t'(i) = 255 - t(255 - i).
void MirrorGammaBlock(GammaBlock& block);
