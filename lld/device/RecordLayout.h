// Layouts of the engine's wire records: one table of fields per record,
// from which the byte-order conversion, the log dump and the compile-time
// check of the record's struct all come.
//
// Contract:
// - A record is a packed struct held in host order; its table lists every
//   member in order (FV_FIELD takes the offset and size from the struct),
//   and FV_CHECK_LAYOUT proves at compile time that the fields follow one
//   another without a gap and fill the struct to the size the wire gives.
// - ToHost and ToWire turn the fields marked kBig between big-endian (the
//   wire) and host order, through the record's bytes; other fields travel
//   as they are.
// - Dump writes one line per shown field, "name = value": numbers in
//   hexadecimal with two digits per byte (kDecimal in decimal, kBigHex a
//   big-endian field left in wire order), byte runs through
//   FormatHexBytes, text up to its first zero byte.
#pragma once

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <span>
#include <string>

#include "api/LLDError.h"
#include "device/ByteOrder.h"
#include "platform/types.h"

namespace lld {

enum class Order : BYTE {
  kAsIs,  // bytes, or a field the device's byte order does not touch
  kBig,   // 2, 3 or 4 bytes big-endian on the wire, host order in the record
};

enum class Show : BYTE {
  kHex,        // the field's value in hexadecimal, as held in the record
  kDecimal,    // the same in decimal
  kBigHex,     // a 4-byte field the record keeps big-endian, shown as its value
  kFirstByte,  // the first byte of a run, in hexadecimal
  kBytes,      // a byte run
  kText,       // characters up to the first zero byte
  kHidden,     // not dumped
};

struct Field {
  const wchar_t* name;
  std::size_t offset;
  std::size_t size;
  Order order = Order::kAsIs;
  Show show = Show::kHex;
};

using Layout = std::span<const Field>;

// A field of `Record` with the name of its member.
#define FV_FIELD(Record, member, ...) \
  ::lld::Field { L## #member, offsetof(Record, member), sizeof(Record::member), __VA_ARGS__ }
// The same with a name of its own in the dump.
#define FV_NAMED_FIELD(Record, member, name, ...) \
  ::lld::Field { name, offsetof(Record, member), sizeof(Record::member), __VA_ARGS__ }

// Whether the fields follow one another from offset 0 and end at `size`,
// and every big-endian field is 2 to 4 bytes wide.
template <std::size_t N>
constexpr bool Covers(const Field (&fields)[N], std::size_t size) {
  std::size_t next = 0;
  for (const Field& f : fields) {
    if (f.offset != next || f.size == 0) return false;
    if (f.order == Order::kBig && (f.size < 2 || f.size > 4)) return false;
    next += f.size;
  }
  return next == size;
}
#define FV_CHECK_LAYOUT(Record, fields, wireSize)                                   \
  static_assert(sizeof(Record) == (wireSize), #Record " has the size of the wire"); \
  static_assert(::lld::Covers(fields, sizeof(Record)), #Record "'s table covers every byte in order")

namespace layout_detail {

inline DWORD LoadHost(const BYTE* p, std::size_t size) {
  DWORD v = 0;
  std::memcpy(&v, p, size);  // little-endian host: the low bytes first
  return v;
}
inline void StoreHost(BYTE* p, std::size_t size, DWORD v) { std::memcpy(p, &v, size); }
inline DWORD LoadBig(const BYTE* p, std::size_t size) {
  DWORD v = 0;
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
  return v;
}
inline void StoreBig(BYTE* p, std::size_t size, DWORD v) {
  for (std::size_t i = size; i-- > 0; v >>= 8) p[i] = static_cast<BYTE>(v);
}

}  // namespace layout_detail

inline void ToHost(void* record, Layout fields) {
  auto* bytes = static_cast<BYTE*>(record);
  for (const Field& f : fields)
    if (f.order == Order::kBig)
      layout_detail::StoreHost(bytes + f.offset, f.size, layout_detail::LoadBig(bytes + f.offset, f.size));
}

inline void ToWire(void* record, Layout fields) {
  auto* bytes = static_cast<BYTE*>(record);
  for (const Field& f : fields)
    if (f.order == Order::kBig)
      layout_detail::StoreBig(bytes + f.offset, f.size, layout_detail::LoadHost(bytes + f.offset, f.size));
}

inline std::wstring Dump(const void* record, Layout fields) {
  const auto* bytes = static_cast<const BYTE*>(record);
  std::wstring text;
  for (const Field& f : fields) {
    if (f.show == Show::kHidden) continue;
    if (!text.empty()) text += L'\n';
    text += f.name;
    text += L" = ";
    const BYTE* p = bytes + f.offset;
    wchar_t number[16];
    switch (f.show) {
      case Show::kBytes:
        text += FormatHexBytes(p, f.size);
        continue;
      case Show::kText:
        for (std::size_t i = 0; i < f.size && p[i]; ++i) text += static_cast<wchar_t>(p[i]);
        continue;
      case Show::kFirstByte:
        std::swprintf(number, 16, L"%02X", p[0]);
        break;
      case Show::kBigHex:
        std::swprintf(number, 16, L"%08X", layout_detail::LoadBig(p, 4));
        break;
      case Show::kDecimal:
        std::swprintf(number, 16, L"%u", layout_detail::LoadHost(p, f.size));
        break;
      default:
        std::swprintf(number, 16, L"%0*X", static_cast<int>(f.size * 2), layout_detail::LoadHost(p, f.size));
        break;
    }
    text += number;
  }
  return text;
}

}  // namespace lld
