// The engine's sense conditions: which LLDError and condition text each
// (sense key, additional sense code, qualifier) stands for.
#pragma once

#include <span>

#include "api/LLDTypes.h"

namespace lld {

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
