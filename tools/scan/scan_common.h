// What both of fv2650scan's paths share: the options, XPath lookups in the
// driver's documents, conditions in words, the settings request and the
// image files.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bstr.h"
#include "platform/types.h"
#include "xmlstore/XPathDoc.h"

namespace fvscan {

struct Options {
  bool list = false;
  std::string device;  // a device path; empty: the first scanner
  std::string source = "front";
  std::string mode = "color";
  int resolution = 300;
  bool jpeg = false;
  std::string output = ".";
  bool driverOnly = false;  // FV2650LD.so itself instead of the in-process HAL and the service
  std::string driver = "FV2650LD.so";
  bool quiet = false;
};

std::string Utf8(const std::wstring& text);
// The text of a BSTR as UTF-8; the BSTR is freed.
std::string TakeUtf8(BSTR text);

// A parsed document with XPath lookups (no network, no entities).
using Xml = fvxml::XPathDoc;

// "<operation>: <description> (code n)" from a result document.
std::string Condition(const std::string& operation, const std::string& result);

// The settings request that selects sides, stream, resolution and JPEG
// transfer, with the item IDs of the supported document.
bool BuildRequest(const Options& o, const std::string& supported, std::wstring* request, std::string* error);

// The bytes of the whole image a block's metadata describes (lines times
// bytes per line), 0 when they are not known beforehand (JPEG).
std::size_t ExpectedImageBytes(const Xml& meta);

// The most bytes an image may bring: its window's raw size (bytes per line
// times its length, or the size the driver estimates when larger) and a
// quarter more, twice that for a JPEG stream; 0 when the block's metadata
// `meta` names no window. A device that sends more is faulty, and its
// image is not kept.
std::uint64_t ImageBound(const Xml& meta);
// Appends a block to an image within ImageBound of the block's metadata
// (the first block sizes the image once from ExpectedImageBytes); false
// with `error` beyond it or without the memory for it.
bool AppendBlock(std::vector<BYTE>* image, const BYTE* data, std::size_t size, const Xml& meta,
                 std::string* error);

// Bytes of an image where they lie (a shared block, or a buffer).
struct Piece {
  const BYTE* data;
  std::size_t size;
};

// The document written beside an image: the last block's (the image-end
// values: length, size, image number and what the image's end appends)
// with the whole image's address: the first block's line and byte offsets,
// and the lines and bytes of all of its blocks.
class ImageDocument {
 public:
  void Add(const Xml& blockMeta, std::size_t bytes);
  std::string Of(const std::string& lastBlockMeta) const;

 private:
  bool m_started = false;
  std::string m_lineOffset, m_byteOffset;
  bool m_hasLines = true;  // a JPEG stream's blocks count no lines
  unsigned long long m_lines = 0, m_bytes = 0;
};

// Writes one finished image (PNM, or the JPEG stream) and its metadata,
// each under a temporary name of its own, made exclusively (never through
// a link or a file someone else made) and renamed into place when complete
// (removed on failure, so no cut-short file stands under an image's name);
// the file written goes to `name`. The bytes are only read.
bool WriteImage(const Options& o, const Xml& meta, const std::string& metaText, const std::vector<Piece>& pieces,
                std::string* name, std::string* error);

int Fail(const std::string& message);

// Where the HAL path puts the images it reads, block by block.
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  // More bytes of the image of `side` (0 front, 1 back), with the metadata
  // document of their block; false with `error` when they cannot be kept.
  // The bytes stay where they are until Reuse is called for their range.
  virtual bool Append(LONG side, const BYTE* data, std::size_t size, const std::string& meta,
                      std::string* error) = 0;
  // Whether the image of `side` has bytes so far.
  virtual bool Pending(LONG side) const = 0;
  // The image of `side` ends with the metadata document `meta`; false with
  // `error` when it cannot be kept.
  virtual bool EndImage(LONG side, const std::string& meta, std::string* error) = 0;
  // [data, data + size) is about to be written over: nothing of it may be
  // used after the call. False with `error` when an image failed.
  virtual bool Reuse(const BYTE* data, std::size_t size, std::string* error) {
    (void)data, (void)size, (void)error;
    return true;
  }
  // A line for standard output, after the images ended before it.
  virtual void Say(const std::string& line) { std::printf("%s\n", line.c_str()); }
  // Every image ended so far is done with; false with `error` when one failed.
  virtual bool Drain(std::string* error) {
    (void)error;
    return true;
  }
};

// The image files of Options::output, named as WriteImage names them,
// written by a thread of their own while the next sheet is read: straight
// from the blocks, which stay untouched until Reuse waits for the images
// in them. An image still open when its first blocks are reused goes on
// in a buffer of its own size. After a failed write no later image is
// written, and the failure is answered by the next call.
class ImageFiles final : public ImageSink {
 public:
  explicit ImageFiles(const Options& o);
  ~ImageFiles() override;
  bool Append(LONG side, const BYTE* data, std::size_t size, const std::string& meta,
              std::string* error) override;
  bool Pending(LONG side) const override;
  bool EndImage(LONG side, const std::string& meta, std::string* error) override;
  bool Reuse(const BYTE* data, std::size_t size, std::string* error) override;
  void Say(const std::string& line) override;
  bool Drain(std::string* error) override;

 private:
  struct Image {
    std::vector<Piece> pieces;  // in the blocks, while `own` is empty
    std::vector<BYTE> own;      // the image once its blocks are reused
    std::size_t bytes = 0;
    ImageDocument document;
    std::string firstMeta;  // sizes and bounds the image
  };
  struct Job {
    std::vector<Piece> pieces;
    std::vector<BYTE> own;
    std::string meta;  // the document written beside it
    std::string line;  // or a line to print
  };
  static bool Within(const std::vector<Piece>& pieces, const BYTE* data, std::size_t size);
  bool Failed(std::string* error);  // called with m_lock held
  void Write();

  const Options& m_o;
  Image m_images[2];  // front, back so far
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Job> m_jobs;  // the first is being written when m_writing
  bool m_writing = false;
  bool m_ending = false;
  std::string m_error;  // the first failed write
  std::thread m_writer;
};

// How long the sheets took to come, from the first request to the end.
struct ScanFigures {
  double seconds = 0;
  unsigned long long bytes = 0;  // image bytes moved
};

// The bytes of the shared raster blocks the HAL path maps for a job of
// these options: two payloads, each of blocks enough for a sheet of letter
// width and legal length.
unsigned long long PayloadBytes(const Options& o);

// The two paths; each returns the exit status. Without a sink the HAL path
// writes ImageFiles.
int ScanThroughDriver(Options o);
int ScanThroughHal(Options o, ImageSink* sink = nullptr, ScanFigures* figures = nullptr);

}  // namespace fvscan
