// What both of fv2650scan's paths share.
#include "scan_common.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/codec.h"

namespace fvscan {

std::string Utf8(const std::wstring& text) { return fvp::Utf8FromWide(text); }
// A null BSTR gives an empty string. The length comes from SysStringLen, so the text is not cut at
// an embedded null. The BSTR is freed whichever way the string was made.
std::string TakeUtf8(BSTR text) {
  std::string out = text ? Utf8(std::wstring(text, ::SysStringLen(text))) : std::string();
  ::SysFreeString(text);
  return out;
}

// "<operation>: <description> (code n)" from a result document.
std::string Condition(const std::string& operation, const std::string& result) {
  // A result with no Description reads "failed", and one with no ErrorCode drops the parenthesis.
  // For example, operation "open", description "busy" and code "5" give "open: busy (code 5)".
  Xml doc(result);
  const std::string code = doc.One("/Result/ErrorCode");
  const std::string text = doc.One("/Result/Description");
  return operation + ": " + (text.empty() ? "failed" : text) + (code.empty() ? "" : " (code " + code + ")");
}

// The request that selects sides, stream, resolution and JPEG transfer,
// with the item IDs of the supported document.
bool BuildRequest(const Options& o, const std::string& supported, std::wstring* request, std::string* error) {
  Xml doc(supported);
  // Only a DocumentSource whose IsSet is "true" is matched. Every later path is built under it, so
  // sides of any other source are never looked at.
  const std::string adf = "//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]";
  const std::string sourceId = doc.One(adf + "/@ID");
  if (sourceId.empty()) return *error = "no document source in the supported settings", false;
  // Any mode other than "color" or "gray" falls to "Mono".
  const std::string type = o.mode == "color" ? "Color" : o.mode == "gray" ? "Gray" : "Mono";
  std::string sides;
  for (const char* side : {"Front", "Back"}) {
    // Duplex wants both sides, "front" wants Front only, and any other source wants Back only. For
    // source "back" and side "Back", false == false gives true; for side "Front", false == true
    // gives false.
    const bool wanted = o.source == "duplex" || (o.source == "front") == (std::string(side) == "Front");
    const std::string item = adf + "//Item[@Name=\"ImageSource\"][@Type=\"" + side + "\"]";
    const std::string sideId = doc.One(item + "/@ID");
    const std::string streamId = doc.One(item + "//Item[@Name=\"Stream\"][@Type=\"" + type + "\"]/@ID");
    // A missing side or stream is an error only when that side is wanted. A side that exists but
    // is not wanted is still written below with IsSet "false", so the request deselects it.
    if (sideId.empty() || streamId.empty()) {
      if (!wanted) continue;
      return *error = std::string("the scanner has no ") + side + " " + type + " stream", false;
    }
    sides += "<Item ID=\"" + sideId + "\" IsSet=\"" + (wanted ? "true" : "false") + "\">";
    if (wanted) {
      sides += "<Streams><List><Item ID=\"" + streamId + "\" IsSet=\"true\">";
      // Only Color and Gray streams get a JPEGTransfer element; a Mono stream's item carries just
      // its resolution.
      if (type != "Mono")
        sides += std::string("<Format><JPEGTransfer><Enum><Value IsCurrent=\"true\">") +
                 (o.jpeg ? "On" : "Off") + "</Value></Enum></JPEGTransfer></Format>";
      sides += "<Resolutions><Enum><Value IsCurrent=\"true\">" + std::to_string(o.resolution) +
               "</Value></Enum></Resolutions></Item></List></Streams>";
    }
    sides += "</Item>";
  }
  *request =
      fvp::WideFromUtf8("<Scanner><DocumentSources><List><Item ID=\"" + sourceId + "\"><ImageSources><List>" +
                        sides + "</List></ImageSources></Item></List></DocumentSources></Scanner>");
  return true;
}

namespace {

// How the bytes of an image become a PNM's.
enum class Transform { kNone, kInvert, kSwapRedBlue };

// A file made for this write alone, beside `path`: created exclusively and
// never through a link, so nothing another user planted in the folder is
// written through. -1 with errno set when none could be made.
int OpenTemporary(const std::string& path, std::string* temporary) {
  // The sequence is shared by every call in the process and is atomic, so concurrent writers never
  // build the same suffix.
  static std::atomic<unsigned> sequence{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned random = 0;
    // If getrandom fails or returns short, the random part is 0, and the name rests on the pid and
    // the sequence alone.
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = 0;
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%u-%u-%08x.part", static_cast<unsigned>(::getpid()), ++sequence, random);
    *temporary = path + suffix;
    // O_EXCL refuses a name that already exists, and O_NOFOLLOW refuses a symbolic link as the
    // last component. The process umask still filters mode 0666.
    const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name collision tries again. Any other open error returns -1 with open's errno. After
    // 100 collisions the call gives up with EEXIST.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, const BYTE* data, std::size_t size) {
  while (size > 0) {
    // Each call writes at most 1 GiB, and short writes loop until everything is out.
    const ssize_t wrote = ::write(fd, data, std::min<std::size_t>(size, 1u << 30));
    // An interrupted write is retried. A write of zero bytes counts as failure, so the loop cannot
    // spin forever.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The first `limit` bytes of `pieces`, through `transform`: straight from
// where they lie, or through a small buffer when they change on the way.
bool WriteBytes(int fd, const std::vector<Piece>& pieces, std::size_t limit, Transform transform) {
  // Without a transform each piece is written in place, up to what is left of the limit. Once the
  // limit reaches 0, every later piece has size 0 and is skipped.
  if (transform == Transform::kNone) {
    for (const Piece& piece : pieces) {
      const std::size_t size = std::min(piece.size, limit);
      if (size && !WriteAll(fd, piece.data, size)) return false;
      limit -= size;
    }
    return true;
  }
  // A multiple of 3: a pixel never straddles two fills of the buffer.
  std::vector<BYTE> buffer(3u << 18);
  std::size_t filled = 0, total = 0;
  // Only the filled part is transformed. Inversion flips every byte, and the swap exchanges bytes
  // 0 and 2 of each triple. The buffer is flushed only when full, a multiple of 3, or at the end,
  // so the triples stay aligned.
  auto flush = [&](bool last) {
    if (transform == Transform::kInvert)
      for (std::size_t i = 0; i < filled; ++i) buffer[i] = static_cast<BYTE>(~buffer[i]);
    else
      for (std::size_t i = 0; i + 2 < filled; i += 3) std::swap(buffer[i], buffer[i + 2]);
    (void)last;
    const bool ok = WriteAll(fd, buffer.data(), filled);
    filled = 0;
    return ok;
  };
  for (const Piece& piece : pieces) {
    // total never passes limit, so limit - total cannot wrap.
    std::size_t size = std::min(piece.size, limit - total);
    const BYTE* data = piece.data;
    while (size > 0) {
      const std::size_t take = std::min(size, buffer.size() - filled);
      std::memcpy(buffer.data() + filled, data, take);
      filled += take, data += take, size -= take, total += take;
      if (filled == buffer.size() && !flush(false)) return false;
    }
  }
  // The last flush writes whatever remains, possibly nothing.
  return flush(true);
}

// Written under a temporary name of its own and renamed when complete: a
// failed write (a full file system) leaves nothing under the final name.
bool WriteFile(const std::string& path, const std::string& head, const std::vector<Piece>& pieces,
               std::size_t limit, Transform transform, std::string* error) {
  std::string part;
  const int fd = OpenTemporary(path, &part);
  // errno is the one left by OpenTemporary: open's own, or EEXIST after every attempt collided.
  if (fd < 0) return *error = "cannot write " + path + ": " + std::strerror(errno), false;
  bool ok = WriteAll(fd, reinterpret_cast<const BYTE*>(head.data()), head.size()) &&
            WriteBytes(fd, pieces, limit, transform);
  // errno is saved before close, which may change it.
  const int err = errno;
  // The descriptor is closed on every path. A failing close also fails the write, since it can
  // report a write error that surfaced late.
  ok = ::close(fd) == 0 && ok;
  // The temporary lies in the same folder as path, so rename puts the complete file in place in
  // one step.
  if (ok && std::rename(part.c_str(), path.c_str()) == 0) return true;
  *error = "cannot write " + path + ": " + std::strerror(ok ? errno : err);
  // The temporary file is removed on every failure.
  std::remove(part.c_str());
  return false;
}

// The text of the first element `name` of `document` replaced by `value`;
// an element that is not there, or empty, stays as it is.
void ReplaceElementText(std::string* document, const std::string& name, const std::string& value) {
  const std::string open = "<" + name;
  for (std::size_t at = document->find(open); at != std::string::npos; at = document->find(open, at + 1)) {
    // The character after the name must end it. Without this check, a search for "Line" would
    // match "<LineOffset".
    const char next = at + open.size() < document->size() ? (*document)[at + open.size()] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n') continue;
    const std::size_t tagEnd = document->find('>', at);
    // A self-closing element such as <ByteOffset/> ends the search unchanged, as does a tag with
    // no '>'.
    if (tagEnd == std::string::npos || (*document)[tagEnd - 1] == '/') return;
    const std::size_t close = document->find("</" + name + ">", tagEnd);
    if (close == std::string::npos) return;
    // Only the text between the tags is replaced, so the open tag's attributes stay.
    document->replace(tagEnd + 1, close - tagEnd - 1, value);
    // Only the first element that really has the name is touched.
    return;
  }
}

}  // namespace

// The first block fixes the offsets. Lines are summed, but one block without NumberOfLines turns
// the line count off for the rest of the image. Bytes come from the caller's count, not the
// metadata.
void ImageDocument::Add(const Xml& blockMeta, std::size_t bytes) {
  if (!m_started) {
    m_started = true;
    m_lineOffset = blockMeta.One("/Result/Address/LineOffset");
    m_byteOffset = blockMeta.One("/Result/Address/ByteOffset");
  }
  const auto lines = blockMeta.All("/Result/Address/NumberOfLines");
  if (lines.empty())
    m_hasLines = false;
  else
    m_lines += std::strtoull(lines.front().c_str(), nullptr, 10);
  m_bytes += bytes;
}

// Before any Add, the last block's document is returned unchanged. Blocks of 981 and 669 lines
// give NumberOfLines 1650.
std::string ImageDocument::Of(const std::string& lastBlockMeta) const {
  std::string document = lastBlockMeta;
  if (!m_started) return document;
  ReplaceElementText(&document, "LineOffset", m_lineOffset);
  if (m_hasLines) ReplaceElementText(&document, "NumberOfLines", std::to_string(m_lines));
  ReplaceElementText(&document, "ByteOffset", m_byteOffset);
  ReplaceElementText(&document, "NumberOfBytes", std::to_string(m_bytes));
  return document;
}

std::size_t ExpectedImageBytes(const Xml& meta) {
  // A JPEG's size is not known beforehand.
  if (meta.One("/Result/Format/Compression") == "JPG") return 0;
  const unsigned long long bytesPerLine = std::strtoull(meta.One("/Result/Format/BytesPerLine").c_str(), nullptr, 10);
  const unsigned long long lines = std::strtoull(meta.One("/Result/ImageDimensions/Length").c_str(), nullptr, 10);
  // A description out of all proportion sizes nothing: the image grows as it comes.
  constexpr unsigned long long kLargest = 1ull << 30;
  // Dividing before multiplying keeps the check free of overflow. For example, 1000 bytes a line
  // and 1500 lines give 1500000. A zero or unparsable value gives 0.
  return bytesPerLine && lines && lines <= kLargest / bytesPerLine ? static_cast<std::size_t>(bytesPerLine * lines) : 0;
}

bool WriteImage(const Options& o, const Xml& meta, const std::string& metaText, const std::vector<Piece>& pieces,
                std::string* name, std::string* error) {
  char base[64];
  // The page is zero-padded to four digits, and only Side "Back" names the back. Page 3 of the
  // back gives "page0003-back".
  std::snprintf(base, sizeof base, "page%04d-%s", std::atoi(meta.One("/Result/Address/Page").c_str()),
                meta.One("/Result/Address/Side") == "Back" ? "back" : "front");
  *name = o.output + "/" + base;
  std::size_t size = 0;
  for (const Piece& piece : pieces) size += piece.size;
  std::string head;
  std::string ext = ".jpg";
  Transform transform = Transform::kNone;
  if (meta.One("/Result/Format/Compression") != "JPG") {
    const int width = std::atoi(meta.One("/Result/ImageDimensions/Width").c_str());
    const int bits = std::atoi(meta.One("/Result/Format/BitsPerPixel").c_str());
    const size_t bytesPerLine = std::strtoul(meta.One("/Result/Format/BytesPerLine").c_str(), nullptr, 10);
    // Only whole lines are written. For example, 2050 bytes at 1000 a line are 2 lines, and the
    // limit becomes 2000 bytes.
    const size_t lines = bytesPerLine ? size / bytesPerLine : 0;
    size = lines * bytesPerLine;
    // A 1-bit image is inverted unless zero already means white.
    if (bits == 1 && meta.One("/Result/Format/PixelGender") != "WhiteIsZero")
      transform = Transform::kInvert;  // PBM: 1 is black
    if (bits == 24 && meta.One("/Result/Format/Pixels") == "BGR") transform = Transform::kSwapRedBlue;
    // 1 bit gives P4, 8 bits give P5, and any other depth gives P6. P4 has no maximum value line.
    head = std::string(bits == 1   ? "P4"
                       : bits == 8 ? "P5"
                                   : "P6") +
           "\n" + std::to_string(width) + " " + std::to_string(lines) + "\n" + (bits == 1 ? "" : "255\n");
    ext = ".pnm";
  }
  // For a JPEG the head is empty and the limit is every byte of the pieces, so the stream is
  // written whole.
  if (!WriteFile(*name + ext, head, pieces, size, transform, error)) return false;
  if (!WriteFile(*name + ".xml", metaText, {}, 0, Transform::kNone, error)) {
    std::remove((*name + ext).c_str());  // an image without its metadata is not kept either
    return false;
  }
  *name += ext;
  return true;
}

std::uint64_t ImageBound(const Xml& meta) {
  // The driver writes these as LONGs: capped there, twice a quarter more
  // of their product still fits.
  auto number = [&](const char* path) {
    // Each value is capped at 0x7FFFFFFF, and a missing or unparsable one reads 0.
    return std::min<std::uint64_t>(std::strtoull(meta.One(path).c_str(), nullptr, 10), 0x7FFFFFFF);
  };
  const std::uint64_t lines =
      std::max(number("/Result/ImageDimensions/Length"), number("/Result/EstimateLength"));
  const std::uint64_t window =
      std::max(number("/Result/Format/BytesPerLine") * lines, number("/Result/EstimateImageSize"));
  // 1000 bytes a line times 2000 lines is 2000000, and a quarter more is 2500000. A JPEG estimate
  // of 1000000 gives 1250000, doubled to 2500000. Capped factors keep the product below 2^62, so
  // neither the quarter nor the doubling wraps.
  const std::uint64_t raw = window + window / 4;
  return meta.One("/Result/Format/Compression") == "JPG" ? 2 * raw : raw;
}

bool AppendBlock(std::vector<BYTE>* image, const BYTE* data, std::size_t size, const Xml& meta,
                 std::string* error) {
  // The size check returns before any bound is read, so even metadata that names no size accepts
  // an empty block.
  if (size == 0) return true;  // a boundary alone
  const std::uint64_t bound = ImageBound(meta);
  const std::string which =
      "page " + meta.One("/Result/Address/Page") + " " + meta.One("/Result/Address/Side");
  // A rejected block leaves the image as it was.
  if (bound == 0 || image->size() + std::uint64_t{size} > bound) {
    *error = bound == 0 ? "the metadata of " + which + " names no image size"
                        : which + " is larger than its window allows (more than " + std::to_string(bound) +
                              " bytes): the scanner sent too much";
    return false;
  }
  try {
    // Sized once from the image's geometry (within its bound), not grown
    // block by block.
    if (image->empty()) {
      const std::uint64_t expected = ExpectedImageBytes(meta);
      // Space is reserved only when the expected size fits the bound and exceeds the current
      // capacity. A JPEG expects 0, so nothing is reserved for it.
      if (expected <= bound && expected > image->capacity())
        image->reserve(static_cast<std::size_t>(expected));
    }
    image->insert(image->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory for " + which;
    return false;
  }
  return true;
}

// m_writer is the last member declared, so everything Write touches is built before the thread
// starts.
ImageFiles::ImageFiles(const Options& o) : m_o(o), m_writer([this] { Write(); }) {}

// Write returns on m_ending without finishing queued jobs, so Drain must come first for them to be
// written.
ImageFiles::~ImageFiles() {
  {
    std::lock_guard lock(m_lock);
    m_ending = true;
  }
  m_changed.notify_all();
  m_writer.join();
}

// The ranges overlap when they share at least one byte. A piece at 100 of 100 bytes and a range
// [200, 210) do not, because 200 > 200 fails.
bool ImageFiles::Within(const std::vector<Piece>& pieces, const BYTE* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data), end = begin + size;
  for (const Piece& piece : pieces) {
    const auto at = reinterpret_cast<std::uintptr_t>(piece.data);
    if (at < end && at + piece.size > begin) return true;
  }
  return false;
}

// m_error is set by the writer thread, which is why m_lock must be held.
bool ImageFiles::Failed(std::string* error) {
  if (m_error.empty()) return false;
  *error = m_error;
  return true;
}

bool ImageFiles::Append(LONG side, const BYTE* data, std::size_t size, const std::string& meta,
                        std::string* error) {
  // Side 1 is the back; any other value is the front.
  Image& image = m_images[side == 1 ? 1 : 0];
  if (size == 0) return true;  // a boundary alone
  const Xml blockMeta(meta);
  bool ok = true;
  // Once own holds the image, blocks are copied into it. Until then only pointers into the
  // caller's blocks are kept, and they stay valid until Reuse.
  if (!image.own.empty()) {
    ok = AppendBlock(&image.own, data, size, blockMeta, error);
  } else {
    // The bound of AppendBlock, without a copy.
    const std::uint64_t bound = ImageBound(blockMeta);
    const std::string which =
        "page " + blockMeta.One("/Result/Address/Page") + " " + blockMeta.One("/Result/Address/Side");
    if (bound == 0 || image.bytes + std::uint64_t{size} > bound) {
      *error = bound == 0 ? "the metadata of " + which + " names no image size"
                          : which + " is larger than its window allows (more than " + std::to_string(bound) +
                                " bytes): the scanner sent too much";
      ok = false;
    } else {
      image.pieces.push_back({data, size});
      // The first block's metadata is kept so Reuse can size a buffer later.
      if (image.firstMeta.empty()) image.firstMeta = meta;
    }
  }
  if (!ok) {
    // Any failure discards the whole open image of that side.
    image = Image();
    return false;
  }
  image.bytes += size;
  image.document.Add(blockMeta, size);
  std::lock_guard lock(m_lock);
  // An accepted block still reports a failure the writer met on an earlier image.
  return !Failed(error);
}

bool ImageFiles::Pending(LONG side) const { return m_images[side == 1 ? 1 : 0].bytes != 0; }

bool ImageFiles::EndImage(LONG side, const std::string& meta, std::string* error) {
  Image& image = m_images[side == 1 ? 1 : 0];
  Job job{std::move(image.pieces), std::move(image.own), image.document.Of(meta), {}};
  // A moved vector keeps its buffer, so this piece stays valid as the job moves into the deque.
  if (!job.own.empty()) job.pieces = {{job.own.data(), job.own.size()}};
  image = Image();
  std::lock_guard lock(m_lock);
  // After a write has failed, the finished image is dropped rather than queued.
  if (Failed(error)) return false;
  m_jobs.push_back(std::move(job));
  m_changed.notify_all();
  return true;
}

bool ImageFiles::Reuse(const BYTE* data, std::size_t size, std::string* error) {
  {
    std::unique_lock lock(m_lock);
    // Only jobs still pointing into the caller's blocks are waited for; jobs with their own buffer
    // never delay reuse. The writer notifies after each job it pops.
    m_changed.wait(lock, [&] {
      for (const Job& job : m_jobs)
        if (job.own.empty() && Within(job.pieces, data, size)) return false;
      return true;
    });
    if (Failed(error)) return false;
  }
  // An image still open goes on in a buffer of its own size.
  for (Image& image : m_images) {
    if (!Within(image.pieces, data, size)) continue;
    try {
      const std::uint64_t expected = ExpectedImageBytes(Xml(image.firstMeta));
      // Reserving the larger of the bytes so far and the expected size spares later appends from
      // growing the buffer. A JPEG expects 0, so it gets just its bytes so far.
      image.own.reserve(std::max<std::size_t>(image.bytes, expected <= ImageBound(Xml(image.firstMeta)) ? expected : 0));
      // Every piece is copied, not only the overlapping ones, so the image lives entirely in own
      // from now on.
      for (const Piece& piece : image.pieces) image.own.insert(image.own.end(), piece.data, piece.data + piece.size);
    } catch (const std::bad_alloc&) {
      image = Image();
      return *error = "not enough memory for an image", false;
    }
    // With pieces cleared, a non-empty own sends later blocks through AppendBlock.
    image.pieces.clear();
  }
  return true;
}

void ImageFiles::Say(const std::string& line) {
  std::lock_guard lock(m_lock);
  // A line is queued as a job, so it prints only after the images queued before it.
  m_jobs.push_back(Job{{}, {}, {}, line});
  m_changed.notify_all();
}

bool ImageFiles::Drain(std::string* error) {
  std::unique_lock lock(m_lock);
  // A job leaves the queue only after it is done, so an empty queue means every image queued so
  // far is written.
  m_changed.wait(lock, [&] { return m_jobs.empty(); });
  return !Failed(error);
}

void ImageFiles::Write() {
  std::unique_lock lock(m_lock);
  for (;;) {
    m_changed.wait(lock, [&] { return m_ending || !m_jobs.empty(); });
    if (m_ending) return;  // the blocks may be gone: whoever ends the files drains them first
    // Only this thread pops. push_back on a deque keeps references to existing elements valid, so
    // job survives while the lock is released.
    Job& job = m_jobs.front();
    if (!job.line.empty()) {
      // After a failure, lines are dropped too, but every job is still popped, so Drain and Reuse
      // still return.
      if (m_error.empty()) std::printf("%s\n", job.line.c_str());
      std::fflush(stdout);
    } else if (m_error.empty()) {
      // The lock is released while the files are written, so Append and EndImage can go on.
      lock.unlock();
      std::string name, error;
      const bool ok = WriteImage(m_o, Xml(job.meta), job.meta, job.pieces, &name, &error);
      if (ok && !m_o.quiet) std::printf("  %s\n", name.c_str());
      std::fflush(stdout);
      lock.lock();
      // Once m_error is set, no later image is written, so it keeps the first failure.
      if (!ok) m_error = error;
    }
    // The job is popped only after its files are done, so Reuse waits until they no longer read
    // the blocks.
    m_jobs.pop_front();
    m_changed.notify_all();
  }
}

// The message goes to standard error behind the tool's name, and 1 is returned as the exit status.
int Fail(const std::string& message) {
  std::fprintf(stderr, "fv2650scan: %s\n", message.c_str());
  return 1;
}

}  // namespace fvscan
