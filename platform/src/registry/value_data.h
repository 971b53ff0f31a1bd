// How value data crosses the API: the caller's buffers (wchar_t for string
// types) against the bytes the store keeps (UTF-16LE for string types).
// The rules are stated in registry.h.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace fvp::registry {

bool IsStringType(DWORD type);

// The bytes to store for cbData bytes of the caller's data.
std::vector<std::uint8_t> StoredFromCaller(DWORD type, const BYTE* data, DWORD cbData);

// Hands stored data to a caller: ERROR_SUCCESS (data copied when `data` is
// set, size in *cbData when set) or ERROR_MORE_DATA with the size needed.
DWORD DeliverToCaller(DWORD type, const std::vector<std::uint8_t>& stored, BYTE* data, DWORD* cbData);

// Writes stored string data as wchar_t (a surrogate pair becomes one)
// and returns how many it wrote: ceil(n / 2) less one per pair.
std::size_t DecodeInto(const std::vector<std::uint8_t>& stored, BYTE* data);

// Stored string data with its terminator made sure of (two for
// REG_MULTI_SZ), as RegGetValueW hands it out.
std::vector<std::uint8_t> Terminated(DWORD type, std::vector<std::uint8_t> stored);

// REG_EXPAND_SZ data with "%NAME%" replaced from the environment (unknown
// names stay as written), as terminated UTF-16LE.
std::vector<std::uint8_t> Expanded(const std::vector<std::uint8_t>& stored);

}  // namespace fvp::registry
