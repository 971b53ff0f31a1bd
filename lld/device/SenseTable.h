// The engine's sense conditions: which LLDError and condition text each
// (sense key, additional sense code, qualifier) stands for.
#pragma once

#include <span>

#include "api/LLDTypes.h"

namespace lld {

// A condition as the sense data names it.
struct SenseId {
  BYTE key;
  BYTE code;
  BYTE qualifier;
};

// The conditions the transport stores itself, the device never having
// sent them.
inline constexpr SenseId kSenseCannotConnect{0x0F, 0xFF, 0xFF};  // no device, or a broken exchange
inline constexpr SenseId kSenseListLengthError{0x05, 0x1A, 0x00};
inline constexpr SenseId kSenseInvalidCdbField{0x05, 0x24, 0x00};
inline constexpr SenseId kSenseInvalidListField{0x05, 0x26, 0x00};

struct SenseCondition {
  BYTE key;
  BYTE code;
  BYTE qualifier;
  LONG error;  // an LLDError value
  const wchar_t* text;
};

// Every listed condition, in the table's order.
std::span<const SenseCondition> SenseConditions();
// The listed condition, or null for any other combination.
const SenseCondition* FindSenseCondition(BYTE key, BYTE code, BYTE qualifier);

}  // namespace lld
