// Value data between caller buffers and stored bytes.
//
// String data moves unit by unit rather than through the text codec: a lone
// surrogate or an odd byte that a caller stores must come back unchanged,
// where the codec would replace it.
#include "registry/value_data.h"

#include <cstring>
#include <string>

#include "platform/codec.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace fvp::registry {
namespace {

// Writes one UTF-16 unit as two bytes, low byte first, so the stored data is little-endian on any
// host; callers only pass values up to 0xFFFF.
void PutUnit(std::vector<std::uint8_t>& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Reads the i-th little-endian unit; the caller must keep i below half the byte count.
std::uint32_t UnitAt(const std::vector<std::uint8_t>& bytes, std::size_t i) {
  return bytes[2 * i] | (static_cast<std::uint32_t>(bytes[2 * i + 1]) << 8);
}

// Returns false for an odd byte count or for fewer than `count` units, so only whole zero units
// count as a terminator.
bool EndsWithZeroUnits(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  if (bytes.size() % 2 != 0 || bytes.size() < 2 * count) return false;
  for (std::size_t i = bytes.size() - 2 * count; i < bytes.size(); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::vector<std::uint8_t> StoredFromCaller(DWORD type, const BYTE* data, DWORD cbData) {
  // Non-string types are stored byte for byte.
  if (!IsStringType(type)) return std::vector<std::uint8_t>(data, data + cbData);
  std::vector<std::uint8_t> out;
  out.reserve(cbData + 2);
  // Reads one wchar_t per stored UTF-16 unit, rounding up, so 5 bytes read 3 caller characters;
  // the odd half-unit is removed again after the loop.
  std::size_t count = (static_cast<std::size_t>(cbData) + 1) / 2;
  for (std::size_t i = 0; i < count; ++i) {
    wchar_t w;
    std::memcpy(&w, data + i * sizeof(wchar_t), sizeof w);  // the caller's buffer may be unaligned
    auto c = static_cast<std::uint32_t>(w);
    if (c <= 0xFFFF) {
      PutUnit(out, c);
    } else if (c <= 0x10FFFF) {
      c -= 0x10000;
      PutUnit(out, 0xD800 + (c >> 10));
      PutUnit(out, 0xDC00 + (c & 0x3FF));
    } else {
      PutUnit(out, 0xFFFD);
    }
  }
  // Drops the high byte of the last unit so the stored size equals cbData exactly.
  if (cbData % 2 != 0) out.pop_back();
  return out;
}

std::size_t DecodeInto(const std::vector<std::uint8_t>& stored, BYTE* data) {
  std::size_t units = stored.size() / 2;
  std::size_t written = 0;
  auto put = [&](std::uint32_t c) {
    auto w = static_cast<wchar_t>(c);
    std::memcpy(data + written * sizeof(wchar_t), &w, sizeof w);
    ++written;
  };
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = UnitAt(stored, i);
    // Only a high surrogate directly followed by a low surrogate is joined. A lone surrogate of
    // either kind, or a high one at the end, is written through as its own unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      std::uint32_t low = UnitAt(stored, i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    put(u);
  }
  // An odd trailing byte becomes one more character holding that byte's value.
  if (stored.size() % 2 != 0) put(stored.back());
  return written;
}

DWORD DeliverToCaller(DWORD type, const std::vector<std::uint8_t>& stored, BYTE* data, DWORD* cbData) {
  auto needed = static_cast<DWORD>(stored.size());
  // With no size pointer there is nowhere to report to, so nothing is copied.
  if (!cbData) return ERROR_SUCCESS;
  if (!data) {
    *cbData = needed;
    return ERROR_SUCCESS;
  }
  // The reported size is the stored byte count, so a size query followed by a read with that size
  // always passes this check.
  if (*cbData < needed) {
    *cbData = needed;
    return ERROR_MORE_DATA;
  }
  *cbData = needed;
  if (!IsStringType(type)) {
    if (!stored.empty()) std::memcpy(data, stored.data(), stored.size());
    return ERROR_SUCCESS;
  }
  // ceil(n / 2) slots: the decoded text, then zeros, so a terminator keeps
  // the index it has in UTF-16 units.
  std::size_t slots = (stored.size() + 1) / 2;
  const wchar_t zero = 0;
  // Example: 6 stored bytes holding a surrogate pair and a terminator give 3 slots. DecodeInto
  // writes 2 characters, and slot 2 is zeroed.
  for (std::size_t i = DecodeInto(stored, data); i < slots; ++i)
    std::memcpy(data + i * sizeof(wchar_t), &zero, sizeof zero);
  return ERROR_SUCCESS;
}

std::vector<std::uint8_t> Terminated(DWORD type, std::vector<std::uint8_t> stored) {
  if (!IsStringType(type)) return stored;
  // An odd length is first padded to a whole unit, so the zero-unit checks below can succeed.
  if (stored.size() % 2 != 0) stored.push_back(0);
  if (!EndsWithZeroUnits(stored, 1)) PutUnit(stored, 0);
  // For multi-strings a second check runs on the grown data. "A" (41 00) becomes 41 00 00 00 after
  // the first check, then 41 00 00 00 00 00, because the last two units are not both zero.
  if (type == REG_MULTI_SZ && !EndsWithZeroUnits(stored, 2)) PutUnit(stored, 0);
  return stored;
}

std::vector<std::uint8_t> Expanded(const std::vector<std::uint8_t>& stored) {
  // `& ~1` drops an odd trailing byte before decoding.
  std::wstring text = WideFromUtf16Le(stored.data(), stored.size() & ~std::size_t{1}, true);
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = text[i] == L'%' ? text.find(L'%', i + 1) : std::wstring::npos;
    // A '%' with no closing '%', or an empty name as in "%%", is copied alone. Scanning then
    // resumes at the next character, so in "%%X%" the second '%' opens the name X.
    if (end == std::wstring::npos || end == i + 1) {
      out.push_back(text[i++]);
      continue;
    }
    if (auto value = EnvGet(Utf8FromWide(text.substr(i + 1, end - i - 1)))) {
      out += WideFromUtf8(*value);
    } else {
      // An unknown name is kept with both percent signs.
      out.append(text, i, end - i + 1);
    }
    i = end + 1;
  }
  return Utf16LeFromWide(out, true);
}

}  // namespace fvp::registry
