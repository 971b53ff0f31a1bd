// The ELF notes in which a deliverable carries its resources and its
// version information, and their readers (internal to the system facility;
// the build's resource compiler writes them).
//
// Layout: each item is one note of owner "FV2650" in an allocated note
// section, so it is mapped with the module (resources are read in place)
// and can be found in the file through the program headers without loading
// it (version information). All numbers are little-endian; every length
// is checked against the note before use.
//
//   resource (type kNoteResource), descriptor:
//     u32 typeId      number of the type, 0 when the type is a name
//     u32 nameId      number of the name, 0 when the name is a name
//     u16 language, u16 reserved
//     u32 typeBytes, u32 nameBytes, u32 dataBytes
//     typeBytes of UTF-8 type name, nameBytes of UTF-8 name, padding to 4,
//     dataBytes of data
//   version (type kNoteVersion), descriptor:
//     u16 language, u16 codePage, u32 count
//     count times: u32 keyBytes, u32 valueBytes, UTF-8 key, UTF-8 value,
//     padding to 4
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace fvp::notes {

inline constexpr char kOwner[] = "FV2650";  // namesz 7, padded to 8
inline constexpr std::uint32_t kNoteResource = 0x46560001;
inline constexpr std::uint32_t kNoteVersion = 0x46560002;
inline constexpr std::size_t kResourceHeader = 24;

inline std::uint32_t ReadU32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint16_t ReadU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::size_t Pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Calls `visit(type, descriptor, size)` for every note of our owner in a
// block of notes; `align` is the segment's note alignment (4 or 8).
// Returns false when the block is malformed (the walk stops there).
bool WalkNotes(const unsigned char* data, std::size_t size, std::size_t align,
               const std::function<bool(std::uint32_t, const unsigned char*, std::size_t)>& visit);

// Every PT_NOTE segment of a loaded module, given its base (ELF header).
// False when `base` is no loaded module.
bool ForEachModuleNoteSegment(const void* base,
                              const std::function<void(const unsigned char*, std::size_t, std::size_t)>& segment);

// The notes of a file on disk, read through its program headers.
enum class FileNotes { kOk, kNoFile, kNotElf };
FileNotes ForEachFileNote(const std::string& path,
                          const std::function<bool(std::uint32_t, const unsigned char*, std::size_t)>& visit);

}  // namespace fvp::notes
