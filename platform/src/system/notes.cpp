// Walking the notes of loaded modules and of files on disk.
#include "notes.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace fvp::notes {
namespace {

// Note segments in a file larger than this are skipped rather than read into memory.
constexpr std::size_t kMaxNoteSegment = 64u << 20;  // larger is no file of ours

// AlignUp(7, 4) is 8 and AlignUp(8, 4) is 8.
std::size_t AlignUp(std::size_t n, std::size_t align) { return (n + align - 1) / align * align; }

// Reads exactly `size` bytes at `offset`; false on a short file.
bool ReadAt(int fd, void* out, std::size_t size, off_t offset) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, offset);
    // End of file and read errors both count as a short read.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Closes the descriptor on every return path of ForEachFileNote.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool WalkNotes(const unsigned char* data, std::size_t size, std::size_t align,
               const std::function<bool(std::uint32_t, const unsigned char*, std::size_t)>& visit) {
  // Any alignment other than 8, including 0, is treated as 4.
  if (align != 8) align = 4;
  std::size_t pos = 0;
  // Each note starts with a 12-byte header of name size, descriptor size and type. pos stays below
  // size, so the subtraction cannot wrap.
  while (size - pos >= 12) {
    std::size_t nameSize = ReadU32(data + pos);
    std::size_t descSize = ReadU32(data + pos + 4);
    std::uint32_t type = ReadU32(data + pos + 8);
    std::size_t nameAt = pos + 12;
    // Bounds are checked by subtracting from size, so huge header values cannot overflow an
    // addition.
    if (nameSize > size - nameAt) return false;
    std::size_t descAt = nameAt + AlignUp(nameSize, align);
    if (descAt > size || descSize > size - descAt) return false;
    // The comparison includes the owner's NUL, so the name size must be exactly 7.
    if (nameSize == sizeof kOwner && std::memcmp(data + nameAt, kOwner, sizeof kOwner) == 0) {
      // A visitor returning false stops the walk, but the block still counts as well formed.
      if (!visit(type, data + descAt, descSize)) return true;
    }
    // The descriptor is padded too. With align 4, nameSize 7 and descSize 5, the descriptor starts
    // 20 bytes after pos and the next note 28 bytes after it.
    std::size_t next = descAt + AlignUp(descSize, align);
    if (next >= size) return true;
    pos = next;
  }
  return true;
}

bool ForEachModuleNoteSegment(const void* base,
                              const std::function<void(const unsigned char*, std::size_t, std::size_t)>& segment) {
  struct Search {
    const void* base;
    const std::function<void(const unsigned char*, std::size_t, std::size_t)>* segment;
    bool found = false;
  } search{base, &segment};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) -> int {
        auto* s = static_cast<Search*>(arg);
        const void* moduleBase = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && ph.p_offset == 0)
            moduleBase = reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr);
        }
        // The base is found as in the loader's module walk, so an HMODULE from there matches here.
        if (moduleBase != s->base) return 0;
        s->found = true;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // Segments are passed as mapped in memory, with their in-memory size and alignment, for
          // WalkNotes.
          if (ph.p_type == PT_NOTE)
            (*s->segment)(reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz,
                          ph.p_align);
        }
        return 1;
      },
      &search);
  return search.found;
}

namespace {

// The program headers' note segments of one ELF class; 32-bit and 64-bit
// files are read alike whatever this process is, so a 64-bit installer
// reads the version of a 32-bit deliverable and the other way round.
template <typename Ehdr, typename Phdr>
FileNotes WalkFileNotes(int fd, std::uint64_t fileSize, const unsigned char* ident,
                        const std::function<bool(std::uint32_t, const unsigned char*, std::size_t)>& visit) {
  Ehdr eh{};
  // The header must repeat the identification bytes already read, and its program header size must
  // equal this class's struct size.
  if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ident, EI_NIDENT) != 0 ||
      eh.e_phentsize != sizeof(Phdr))
    return FileNotes::kNotElf;
  // The whole program header table must lie inside the file before it is allocated and read.
  if (eh.e_phoff > fileSize || eh.e_phnum * sizeof(Phdr) > fileSize - eh.e_phoff) return FileNotes::kNotElf;

  std::vector<Phdr> phdrs(eh.e_phnum);
  if (!ReadAt(fd, phdrs.data(), phdrs.size() * sizeof(Phdr), static_cast<off_t>(eh.e_phoff)))
    return FileNotes::kNotElf;
  bool keepGoing = true;
  for (const Phdr& ph : phdrs) {
    // Once a visitor stops, the remaining segments are skipped, yet the result is still kOk.
    if (ph.p_type != PT_NOTE || !keepGoing) continue;
    if (ph.p_filesz > kMaxNoteSegment || ph.p_offset > fileSize || ph.p_filesz > fileSize - ph.p_offset)
      continue;
    std::vector<unsigned char> data(ph.p_filesz);
    // An unreadable segment is skipped, and WalkNotes' malformed result is ignored: a bad segment
    // yields no notes instead of an error.
    if (!ReadAt(fd, data.data(), data.size(), static_cast<off_t>(ph.p_offset))) continue;
    WalkNotes(data.data(), data.size(), ph.p_align,
              [&](std::uint32_t type, const unsigned char* d, std::size_t n) {
                keepGoing = visit(type, d, n);
                return keepGoing;
              });
  }
  return FileNotes::kOk;
}

}  // namespace

FileNotes ForEachFileNote(
    const std::string& path,
    const std::function<bool(std::uint32_t, const unsigned char*, std::size_t)>& visit) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return FileNotes::kNoFile;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return FileNotes::kNoFile;

  unsigned char ident[EI_NIDENT] = {};
  // Only little-endian files are accepted, matching the little-endian note layout.
  if (!ReadAt(file.fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != ELFDATA2LSB)
    return FileNotes::kNotElf;
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (ident[EI_CLASS] == ELFCLASS64)
    return WalkFileNotes<Elf64_Ehdr, Elf64_Phdr>(file.fd, fileSize, ident, visit);
  if (ident[EI_CLASS] == ELFCLASS32)
    return WalkFileNotes<Elf32_Ehdr, Elf32_Phdr>(file.fd, fileSize, ident, visit);
  return FileNotes::kNotElf;
}

}  // namespace fvp::notes
