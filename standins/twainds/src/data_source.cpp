// The stand-in for the product's TWAIN data source: a 32-bit library that
// exports DS_Entry and answers what the button-application plug-in asks of
// the real one, with memory transfer of a test pattern (Pattern.h) and a
// script for tests (README.md). Every request it receives is one line of
// its log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "twain/Twain.h"
#include "twainds/Pattern.h"

namespace {

constexpr TW_UINT16 kMsgIdentity = 0x8001;      // the identity without an origin
constexpr TW_UINT16 kMsgScanValue = 0x8002;     // DAT_USERINTERFACE: a 32-bit value as pData
constexpr TW_UINT16 kDatEarlyExtInfo = 0x8001;  // DG_IMAGE: DAT_EXTIMAGEINFO before the transfer
// The return code written into each requested extended-information entry that FillExtInfo does not
// fill.
constexpr TW_UINT16 TWRC_INFONOTSUPPORTED = 8;

// ---- Script --------------------------------------------------------------------------

enum class XferReady { kDirect, kCallback, kEvent, kCloseRequest, kNone };

// Entry compares each request with these in script order; the first match answers it with
// `condition`, or raises.
struct Refusal {
  TW_UINT16 dat;
  TW_UINT16 msg;
  TW_UINT16 cap;  // DAT_CAPABILITY only; 0 for every capability
  TW_UINT16 condition;
  bool raise;  // throw instead of answering
};

// The script's settings; Reset reads a new one at each identity request, so each session starts
// from the file as it is then.
struct Script {
  int pages = 1;
  int bits = 0;  // 0: from the pixel type; 16 or 48 for deep scans
  bool ds2 = true;
  bool empty = false;
  // How the source says a page is ready once MSG_ENABLEDS has succeeded (see StartNotifier and
  // DAT_EVENT).
  XferReady xferReady = XferReady::kDirect;
  // The units that MSG_GET on ICAP_UNITS lists; MSG_SET accepts only these, and never pixels.
  std::vector<TW_UINT16> units{TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PICAS,      TWUN_POINTS,
                               TWUN_TWIPS,  TWUN_PIXELS,      TWUN_MILLIMETERS};
  std::string feeder = "enum";  // enum | onevalue | fixed
  double physicalWidth = 8.5, physicalHeight = 14.0;
  double brightness = 0, contrast = 0;
  int bitDepthReduction = 0;
  int cancelImage = 0, cancelBlock = 1;  // TWRC_CANCEL at that block of that image (from 1)
  // With a non-zero failCondition, every memory transfer of image failImage fails with that
  // condition.
  int failImage = 0;
  TW_UINT16 failCondition = 0;
  std::vector<Refusal> refusals;
  std::vector<TW_UINT16> enumCurrent;   // MSG_GETCURRENT answers an enumeration
  std::vector<TW_UINT16> badContainer;  // MSG_GET and MSG_GETCURRENT answer a container shorter than it says
  std::string logPath;
};

// Base 0 takes "0x" as hex, a leading 0 as octal and the rest as decimal; std::stoul throws on a
// word that is no number, and the cast keeps only 16 bits, so 0x10001 becomes 1.
TW_UINT16 ParseNumber(const std::string& word) {
  return static_cast<TW_UINT16>(std::stoul(word, nullptr, 0));
}

// "all" gives 0, which a Refusal treats as matching any message.
TW_UINT16 ParseMessage(const std::string& word) {
  static const std::map<std::string, TW_UINT16> names = {
      {"get", MSG_GET},     {"getcurrent", MSG_GETCURRENT}, {"set", MSG_SET},
      {"reset", MSG_RESET}, {"resetall", MSG_RESETALL},     {"all", 0}};
  auto it = names.find(word);
  return it != names.end() ? it->second : ParseNumber(word);
}

// Unknown lines are ignored, so a test's intent stays readable in its script.
Script ReadScript() {
  // The log path is taken from the environment even when there is no script, and a "log" line in
  // the script overrides it.
  Script s;
  auto path = fvp::EnvGet("FV2650_TWAINDS_SCRIPT");
  if (auto log = fvp::EnvGet("FV2650_TWAINDS_LOG")) s.logPath = *log;
  if (!path || path->empty()) return s;
  std::ifstream in(*path);
  std::string line;
  while (std::getline(in, line)) {
    // Text from '#' on is a comment; a line that is blank after that is skipped.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string key;
    if (!(words >> key)) continue;
    try {
      if (key == "pages")
        words >> s.pages;
      else if (key == "bits")
        words >> s.bits;
      else if (key == "no-ds2")
        s.ds2 = false;
      else if (key == "empty")
        s.empty = true;
      else if (key == "physical-height")
        words >> s.physicalHeight;
      else if (key == "physical-width")
        words >> s.physicalWidth;
      else if (key == "brightness")
        words >> s.brightness;
      else if (key == "contrast")
        words >> s.contrast;
      else if (key == "bdr")
        words >> s.bitDepthReduction;
      else if (key == "feeder")
        words >> s.feeder;
      else if (key == "log")
        words >> s.logPath;
      else if (key == "enum-current" || key == "bad-container") {
        std::string cap;
        words >> cap;
        (key == "enum-current" ? s.enumCurrent : s.badContainer).push_back(ParseNumber(cap));
      } else if (key == "cancel-at") {
        words >> s.cancelImage;
        // The block is optional and defaults to the first one.
        if (!(words >> s.cancelBlock)) s.cancelBlock = 1;
      } else if (key == "fail-at") {
        int condition = 0;
        // A missing condition leaves failCondition 0, which turns the failure off.
        words >> s.failImage >> condition;
        s.failCondition = static_cast<TW_UINT16>(condition);
      } else if (key == "units") {
        std::string list;
        words >> list;
        s.units.clear();
        std::istringstream items(list);
        // The comma-separated list replaces the default units rather than adding to them.
        for (std::string u; std::getline(items, u, ',');) s.units.push_back(ParseNumber(u));
      } else if (key == "xferready") {
        std::string how;
        words >> how;
        // An unknown word falls back to kDirect.
        s.xferReady = how == "callback"     ? XferReady::kCallback
                      : how == "event"      ? XferReady::kEvent
                      : how == "closedsreq" ? XferReady::kCloseRequest
                      : how == "none"       ? XferReady::kNone
                                            : XferReady::kDirect;
      } else if (key == "refuse" || key == "throw") {
        // refuse <msg> <cap> <condition>: DAT_CAPABILITY; fail <dat> <msg> <condition>: any triple
        std::string a, b;
        // Throw lines read no condition and keep TWCC_BUMMER, but they raise before any condition
        // is used.
        int condition = TWCC_BUMMER;
        words >> a >> b;
        if (key == "refuse") words >> condition;
        // A word that ParseMessage or ParseNumber cannot read throws, and the whole line is
        // dropped by the catch below.
        s.refusals.push_back({DAT_CAPABILITY, ParseMessage(a), ParseNumber(b),
                              static_cast<TW_UINT16>(condition), key == "throw"});
      } else if (key == "fail" || key == "throw-at") {
        std::string dat, msg;
        int condition = TWCC_BUMMER;
        words >> dat >> msg;
        if (key == "fail") words >> condition;
        s.refusals.push_back(
            {ParseNumber(dat), ParseMessage(msg), 0, static_cast<TW_UINT16>(condition), key == "throw-at"});
      }
    } catch (const std::exception&) {
      // a malformed number: the line counts as absent
    }
  }
  return s;
}

// ---- Names for the log ------------------------------------------------------------------

std::string Hex(unsigned v) {
  char text[16];
  // Four hex digits at least: 5 becomes "0x0005", 0x1101 stays "0x1101".
  std::snprintf(text, sizeof text, "0x%04x", v);
  return text;
}

std::string DgName(TW_UINT32 dg) {
  return dg == DG_CONTROL ? "DG_CONTROL" : dg == DG_IMAGE ? "DG_IMAGE" : Hex(dg);
}

std::string DatName(TW_UINT32 dg, TW_UINT16 dat) {
  static const std::map<TW_UINT16, const char*> names = {
      {DAT_NULL, "DAT_NULL"},
      {DAT_CAPABILITY, "DAT_CAPABILITY"},
      {DAT_EVENT, "DAT_EVENT"},
      {DAT_IDENTITY, "DAT_IDENTITY"},
      {DAT_PENDINGXFERS, "DAT_PENDINGXFERS"},
      {DAT_SETUPMEMXFER, "DAT_SETUPMEMXFER"},
      {DAT_STATUS, "DAT_STATUS"},
      {DAT_USERINTERFACE, "DAT_USERINTERFACE"},
      {DAT_IMAGEINFO, "DAT_IMAGEINFO"},
      {DAT_IMAGELAYOUT, "DAT_IMAGELAYOUT"},
      {DAT_IMAGEMEMXFER, "DAT_IMAGEMEMXFER"},
      {DAT_GRAYRESPONSE, "DAT_GRAYRESPONSE"},
      {DAT_RGBRESPONSE, "DAT_RGBRESPONSE"},
      {DAT_EXTIMAGEINFO, "DAT_EXTIMAGEINFO"},
      {DAT_ENTRYPOINT, "DAT_ENTRYPOINT"},
  };
  // The early extended-information DAT is logged as its number, so it never takes the name of
  // another DAT that shares the value.
  if (dg == DG_IMAGE && dat == kDatEarlyExtInfo) return Hex(dat);
  auto it = names.find(dat);
  return it != names.end() ? it->second : Hex(dat);
}

std::string MsgName(TW_UINT16 msg) {
  static const std::map<TW_UINT16, const char*> names = {
      {MSG_GET, "MSG_GET"},
      {MSG_GETCURRENT, "MSG_GETCURRENT"},
      {MSG_SET, "MSG_SET"},
      {MSG_RESET, "MSG_RESET"},
      {MSG_OPENDS, "MSG_OPENDS"},
      {MSG_CLOSEDS, "MSG_CLOSEDS"},
      {MSG_DISABLEDS, "MSG_DISABLEDS"},
      {MSG_ENABLEDS, "MSG_ENABLEDS"},
      {MSG_PROCESSEVENT, "MSG_PROCESSEVENT"},
      {MSG_ENDXFER, "MSG_ENDXFER"},
      {MSG_RESETALL, "MSG_RESETALL"},
  };
  auto it = names.find(msg);
  return it != names.end() ? it->second : Hex(msg);
}

std::string Fix32Text(TW_UINT32 raw) {
  // TW_FIX32 packed as raw keeps the signed whole in the low 16 bits and the fraction in the high
  // 16; 0x8000000C is 12 + 0x8000 / 65536 = 12.5, printed "12.5000" and trimmed to "12.5", while
  // 200 trims to "200".
  const double v = static_cast<TW_INT16>(raw & 0xFFFF) + (raw >> 16) / 65536.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", v);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Signed types are sign-extended from their own width and unsigned ones masked, so the log shows
// the value the item type means.
std::string ItemText(TW_UINT16 type, TW_UINT32 raw) {
  switch (type) {
    case TWTY_INT8:
      return std::to_string(static_cast<TW_INT8>(raw));
    case TWTY_INT16:
      return std::to_string(static_cast<TW_INT16>(raw));
    case TWTY_INT32:
      return std::to_string(static_cast<TW_INT32>(raw));
    case TWTY_UINT8:
      return std::to_string(raw & 0xFF);
    case TWTY_UINT16:
    case TWTY_BOOL:
      return std::to_string(raw & 0xFFFF);
    case TWTY_FIX32:
      return Fix32Text(raw);
    default:
      return std::to_string(raw);
  }
}

// Rounds to the nearest 1/65536 and splits it into a floored whole and a non-negative fraction.
// -1.25 gives scaled -81920, whole -2 and frac 49152, so the raw value is 0xC000FFFE, which
// FromFix32Raw turns back into -2 + 0.75.
TW_UINT32 ToFix32Raw(double v) {
  const double scaled = std::floor(v * 65536.0 + 0.5);
  const auto whole = static_cast<std::int64_t>(std::floor(scaled / 65536.0));
  const auto frac = static_cast<std::int64_t>(scaled) - whole * 65536;
  return static_cast<TW_UINT16>(whole) | static_cast<TW_UINT32>(frac) << 16;
}

double FromFix32Raw(TW_UINT32 raw) { return static_cast<TW_INT16>(raw & 0xFFFF) + (raw >> 16) / 65536.0; }

// Resolutions are kept in dots per inch and lengths in inches; these factors convert to and from
// the current unit. Inches, pixels and any unknown unit use 1.
double UnitsPerInch(TW_UINT16 unit) {
  switch (unit) {
    case TWUN_CENTIMETERS:
      return 2.54;
    case TWUN_PICAS:
      return 6;
    case TWUN_POINTS:
      return 72;
    case TWUN_TWIPS:
      return 1440;
    case TWUN_MILLIMETERS:
      return 25.4;
    default:
      return 1;
  }
}

// ---- The source --------------------------------------------------------------------------

struct Capability {
  TW_UINT16 itemType;
  TW_UINT32 raw;
};

// The one data source, reached through TheSource. m_state follows the TWAIN states 3 to 7: opening
// the source goes to 4, MSG_ENABLEDS to 5, a ready page to 6 and the first memory transfer to 7.
class Source {
 public:
  TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
  // Ends the notifier thread; a message it has not sent yet is dropped.
  void StopNotifier() {
    {
      std::lock_guard guard(m_notifyLock);
      // The flag is set under m_notifyLock so that the thread's wait predicate sees it; if the
      // thread is inside Notify, holding the lock, this waits until the callback has returned.
      m_notifyCancelled = true;
    }
    m_notifyWake.notify_all();
    // joinable() is false when no thread was started or it was already joined, so StopNotifier can
    // be called at any time.
    if (m_notifier.joinable()) m_notifier.join();
  }

 private:
  // The condition waits for the next DAT_STATUS request, which reports it once and clears it.
  TW_UINT16 Fail(TW_UINT16 condition) {
    m_condition = condition;
    return TWRC_FAILURE;
  }
  void Log(const std::string& line);
  void Reset();
  void ResetCapabilities();
  TW_UINT16 Control(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, std::string* detail);
  TW_UINT16 Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, std::string* detail);
  TW_UINT16 CapabilityRequest(TW_UINT16 msg, TW_CAPABILITY* cap, std::string* detail);
  TW_UINT16 AnswerOneValue(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 raw);
  TW_UINT16 AnswerEnumeration(TW_CAPABILITY* cap, TW_UINT16 type, const std::vector<TW_UINT32>& items,
                              TW_UINT32 current);
  bool CurrentItem(TW_UINT16 capId, Capability* out) const;
  void Notify(TW_UINT16 message);
  void StartNotifier();

  // Repeated calls for the same image do nothing; a new image starts its rows and block count at
  // 0, and m_image stops at TotalImages, so requests after the last image keep using that image.
  void OpenImage() {
    if (m_imageOpen) return;
    m_imageOpen = true;
    m_rowsSent = m_blocks = 0;
    if (m_image < TotalImages()) ++m_image;
  }
  int BitsPerPixel() const;
  // Layout inches times dots per inch: the default 8.5 inch width at 200 dpi gives 1700 columns
  // and the 11 inch height gives 2200 rows.
  int Width() const { return static_cast<int>(std::lround(m_layoutWidth * m_xres)); }
  int Length() const { return static_cast<int>(std::lround(m_layoutHeight * m_yres)); }
  // Rows are padded to 4 bytes: at 1 bit per pixel 1700 columns need 213 bytes, padded to 216; at
  // 24 bits they need 5100 bytes, already a multiple of 4.
  TW_UINT32 BytesPerRow() const { return ((BitsPerPixel() * Width() + 7) / 8 + 3) / 4 * 4; }
  bool Duplex() const {
    // A missing CAP_DUPLEXENABLED counts as simplex; only the low 16 bits of the stored value
    // matter.
    return m_caps.count(CAP_DUPLEXENABLED) && (m_caps.at(CAP_DUPLEXENABLED).raw & 0xFFFF);
  }
  int TotalImages() const { return m_script.pages * (Duplex() ? 2 : 1); }
  // In duplex, images 1 and 2 are the front and back of page 1, images 3 and 4 those of page 2; an
  // even image number is the back side.
  int Page() const { return Duplex() ? (m_image + 1) / 2 : m_image; }
  int Side() const { return Duplex() && m_image % 2 == 0 ? 1 : 0; }
  void FillRows(unsigned char* out, int firstRow, int rows) const;
  void FillExtInfo(TW_EXTIMAGEINFO* info) const;

  // Serialises the log appends, which can come from the notifier thread as well as the caller's.
  std::mutex m_logLock;
  Script m_script;
  int m_state = 3;
  TW_UINT16 m_condition = TWCC_SUCCESS;
  TW_IDENTITY m_identity{};
  TW_IDENTITY m_app{};
  TW_ENTRYPOINT m_entry{};
  // Capabilities answered from stored values; units, resolutions, physical size and feeder-loaded
  // are computed by CurrentItem instead.
  std::map<TW_UINT16, Capability> m_caps;
  TW_UINT16 m_unit = TWUN_INCHES;
  double m_xres = 200, m_yres = 200;
  double m_layoutLeft = 0, m_layoutTop = 0, m_layoutWidth = 8.5, m_layoutHeight = 11;
  int m_image = 0;              // the image being transferred (from 1); 0 before the first
  bool m_imageOpen = false;     // m_image has been announced and not yet ended
  int m_rowsSent = 0;           // rows of it delivered
  int m_blocks = 0;             // memory transfers of it
  bool m_readyPending = false;  // kEvent: XFERREADY waits for the next event
  // The thread that sends MSG_XFERREADY or MSG_CLOSEDSREQ; m_notifyLock and m_notifyWake let
  // StopNotifier cancel it before it sends.
  std::thread m_notifier;
  std::mutex m_notifyLock;
  std::condition_variable m_notifyWake;
  bool m_notifyCancelled = false;
};

Source& TheSource() {
  // Built on the first call, so the first DS_Entry creates it.
  static Source source;
  return source;
}

// The notifier thread calls back into the plug-in; it must end before the
// library goes.
struct JoinAtUnload {
  // Runs when the library's statics are destroyed and stops a notifier thread that may still be
  // waiting to call back.
  ~JoinAtUnload() { TheSource().StopNotifier(); }
} joinAtUnload;

void Source::Log(const std::string& line) {
  // With no log path nothing is written; each line opens the file for appending, so lines from
  // separate runs accumulate.
  if (m_script.logPath.empty()) return;
  std::lock_guard guard(m_logLock);
  std::ofstream out(m_script.logPath, std::ios::app);
  out << line << '\n';
}

// Brightness, contrast and bit depth reduction come from the script; every other default is fixed:
// a black-and-white, uncompressed, simplex scan from the feeder of an 8.5 by 11 inch frame at 200
// dpi in inches.
void Source::ResetCapabilities() {
  m_caps.clear();
  m_caps[CAP_INDICATORS] = {TWTY_BOOL, 1};
  m_caps[ICAP_XFERMECH] = {TWTY_UINT16, TWSX_NATIVE};
  m_caps[CAP_FEEDERENABLED] = {TWTY_BOOL, 1};
  m_caps[CAP_AUTOMATICSENSEMEDIUM] = {TWTY_BOOL, 0};
  m_caps[CAP_DUPLEXENABLED] = {TWTY_BOOL, 0};
  m_caps[ICAP_PIXELTYPE] = {TWTY_UINT16, TWPT_BW};
  m_caps[ICAP_COMPRESSION] = {TWTY_UINT16, TWCP_NONE};
  m_caps[ICAP_BITDEPTHREDUCTION] = {TWTY_UINT16, static_cast<TW_UINT32>(m_script.bitDepthReduction)};
  m_caps[ICAP_BRIGHTNESS] = {TWTY_FIX32, ToFix32Raw(m_script.brightness)};
  m_caps[ICAP_CONTRAST] = {TWTY_FIX32, ToFix32Raw(m_script.contrast)};
  m_unit = TWUN_INCHES;
  m_xres = m_yres = 200;
  m_layoutLeft = m_layoutTop = 0;
  m_layoutWidth = 8.5;
  m_layoutHeight = 11;
}

void Source::Reset() {
  // The notifier is stopped before the script is replaced, since the thread reads
  // m_script.xferReady when it sends.
  StopNotifier();
  m_script = ReadScript();
  m_state = 3;
  m_condition = TWCC_SUCCESS;
  m_image = m_rowsSent = m_blocks = 0;
  m_imageOpen = false;
  m_readyPending = false;
  ResetCapabilities();
}

int Source::BitsPerPixel() const {
  // The script's bit depth only applies where it matches the pixel type: 48 for RGB, 16 for grey;
  // any other pixel type gives 1 bit per pixel.
  switch (m_caps.at(ICAP_PIXELTYPE).raw & 0xFFFF) {
    case TWPT_RGB:
      return m_script.bits == 48 ? 48 : 24;
    case TWPT_GRAY:
      return m_script.bits == 16 ? 16 : 8;
    default:
      return 1;
  }
}

void Source::FillRows(unsigned char* out, int firstRow, int rows) const {
  const int bpp = BitsPerPixel(), width = Width(), page = Page(), side = Side();
  const TW_UINT32 stride = BytesPerRow();
  for (int r = 0; r < rows; ++r) {
    unsigned char* row = out + static_cast<std::size_t>(r) * stride;
    // Each row is zeroed first, so the unset bits of a 1-bit row and the padding at its end stay
    // 0.
    std::memset(row, 0, stride);
    const int y = firstRow + r;
    for (int x = 0; x < width; ++x) {
      switch (bpp) {
        case 1:
          if (fvtwainds::PatternBit(page, side, x, y))
            row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
          break;
        case 8:
          row[x] = fvtwainds::PatternSample8(page, side, 0, x, y);
          break;
        case 16: {
          const std::uint16_t v = fvtwainds::PatternSample16(page, side, 0, x, y);
          // The 16-bit samples are copied in the host's byte order.
          std::memcpy(row + 2 * x, &v, 2);
          break;
        }
        case 24:
          for (int c = 0; c < 3; ++c) row[3 * x + c] = fvtwainds::PatternSample8(page, side, c, x, y);
          break;
        case 48:
          for (int c = 0; c < 3; ++c) {
            const std::uint16_t v = fvtwainds::PatternSample16(page, side, c, x, y);
            std::memcpy(row + 6 * x + 2 * c, &v, 2);
          }
          break;
      }
    }
  }
}

void Source::FillExtInfo(TW_EXTIMAGEINFO* info) const {
  // At most 64 entries are filled, even if NumInfos claims more.
  for (TW_UINT32 i = 0; i < info->NumInfos && i < 64; ++i) {
    TW_INFO& entry = info->Info[i];
    if (entry.InfoID == TWEI_PAGENUMBER) {
      entry = {TWEI_PAGENUMBER, TWTY_UINT32, 1, TWRC_SUCCESS, static_cast<TW_UINTPTR>(Page())};
    } else if (entry.InfoID == TWEI_PAGESIDE) {
      // A back side is reported as TWCS_BOTTOM and a front side as TWCS_TOP.
      entry = {TWEI_PAGESIDE, TWTY_UINT16, 1, TWRC_SUCCESS,
               static_cast<TW_UINTPTR>(Side() ? TWCS_BOTTOM : TWCS_TOP)};
    } else {
      entry.ReturnCode = TWRC_INFONOTSUPPORTED;
    }
  }
}

void Source::Notify(TW_UINT16 message) {
  // Without the entry points from DAT_ENTRYPOINT there is nobody to tell.
  if (!m_entry.DSM_Entry) return;
  if (m_script.xferReady == XferReady::kCallback) {
    TW_CALLBACK callback{};
    callback.Message = static_cast<TW_INT16>(message);
    // With xferready callback the message goes through DAT_CALLBACK MSG_INVOKE_CALLBACK; otherwise
    // as the message of a DAT_NULL request.
    m_entry.DSM_Entry(&m_identity, &m_app, DG_CONTROL, DAT_CALLBACK, MSG_INVOKE_CALLBACK, &callback);
  } else {
    m_entry.DSM_Entry(&m_identity, &m_app, DG_CONTROL, DAT_NULL, message, nullptr);
  }
}

// The source tells the application from a thread of its own, as a real one
// does once its device has a page ready.
void Source::StartNotifier() {
  // A previous thread is stopped first, so at most one notifier exists. With kEvent no thread is
  // started: the next DAT_EVENT hands out MSG_XFERREADY.
  StopNotifier();
  if (m_script.xferReady == XferReady::kNone) return;
  if (m_script.xferReady == XferReady::kEvent) {
    m_readyPending = true;
    return;
  }
  const TW_UINT16 message = m_script.xferReady == XferReady::kCloseRequest ? MSG_CLOSEDSREQ : MSG_XFERREADY;
  // State 6 is set before the thread starts, so requests made in answer to the message already
  // find the source ready to transfer; a close request leaves the state at 5.
  if (message == MSG_XFERREADY) m_state = 6;
  m_notifyCancelled = false;
  m_notifier = std::thread([this, message] {
    std::unique_lock lock(m_notifyLock);
    // Returns true when cancelled within 20 ms, and then nothing is sent; otherwise the wait times
    // out and Notify runs with m_notifyLock held.
    if (m_notifyWake.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_notifyCancelled; }))
      return;
    Notify(message);
  });
}

// Values kept per inch are converted to the current unit: 200 dpi reads as 78.74 per centimetre,
// and a physical width of 8.5 inches as 21.59 centimetres.
bool Source::CurrentItem(TW_UINT16 capId, Capability* out) const {
  switch (capId) {
    case ICAP_UNITS:
      *out = {TWTY_UINT16, m_unit};
      return true;
    case ICAP_XRESOLUTION:
      *out = {TWTY_FIX32, ToFix32Raw(m_xres / UnitsPerInch(m_unit))};
      return true;
    case ICAP_YRESOLUTION:
      *out = {TWTY_FIX32, ToFix32Raw(m_yres / UnitsPerInch(m_unit))};
      return true;
    case ICAP_PHYSICALWIDTH:
      *out = {TWTY_FIX32, ToFix32Raw(m_script.physicalWidth * UnitsPerInch(m_unit))};
      return true;
    case ICAP_PHYSICALHEIGHT:
      *out = {TWTY_FIX32, ToFix32Raw(m_script.physicalHeight * UnitsPerInch(m_unit))};
      return true;
    case CAP_FEEDERLOADED:
      *out = {TWTY_BOOL, m_script.empty ? 0u : 1u};
      return true;
    default: {
      auto it = m_caps.find(capId);
      if (it == m_caps.end()) return false;
      *out = it->second;
      return true;
    }
  }
}

TW_UINT16 Source::AnswerOneValue(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 raw) {
  // The container is allocated and locked through the entry points DAT_ENTRYPOINT provided,
  // filled, unlocked and handed to the caller in hContainer.
  TW_HANDLE h = m_entry.DSM_MemAllocate(sizeof(TW_ONEVALUE));
  auto* one = h ? static_cast<TW_ONEVALUE*>(m_entry.DSM_MemLock(h)) : nullptr;
  if (!one) return Fail(TWCC_LOWMEMORY);
  one->ItemType = type;
  one->Item = raw;
  m_entry.DSM_MemUnlock(h);
  cap->ConType = TWON_ONEVALUE;
  cap->hContainer = h;
  return TWRC_SUCCESS;
}

TW_UINT16 Source::AnswerEnumeration(TW_CAPABILITY* cap, TW_UINT16 type, const std::vector<TW_UINT32>& items,
                                    TW_UINT32 current) {
  // Each item takes TwainItemSize(type) bytes: the first that many bytes of its 32-bit value are
  // copied.
  const std::size_t width = TwainItemSize(type);
  TW_HANDLE h = m_entry.DSM_MemAllocate(
      static_cast<TW_UINT32>(offsetof(TW_ENUMERATION, ItemList) + items.size() * width));
  auto* data = h ? static_cast<unsigned char*>(m_entry.DSM_MemLock(h)) : nullptr;
  if (!data) return Fail(TWCC_LOWMEMORY);
  TW_ENUMERATION e{};
  e.ItemType = type;
  e.NumItems = static_cast<TW_UINT32>(items.size());
  e.CurrentIndex = current;
  e.DefaultIndex = 0;
  // Only the header up to ItemList is copied from `e`; the items follow it.
  std::memcpy(data, &e, offsetof(TW_ENUMERATION, ItemList));
  for (std::size_t i = 0; i < items.size(); ++i)
    std::memcpy(data + offsetof(TW_ENUMERATION, ItemList) + i * width, &items[i], width);
  m_entry.DSM_MemUnlock(h);
  cap->ConType = TWON_ENUMERATION;
  cap->hContainer = h;
  return TWRC_SUCCESS;
}

TW_UINT16 Source::CapabilityRequest(TW_UINT16 msg, TW_CAPABILITY* cap, std::string* detail) {
  *detail = Hex(cap->Cap);
  if (msg == MSG_RESETALL) {
    // MSG_RESETALL is only taken in state 4, before the source is enabled.
    if (m_state != 4) return Fail(TWCC_SEQERROR);
    ResetCapabilities();
    return TWRC_SUCCESS;
  }
  if (msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT) {
    if (m_state < 4) return Fail(TWCC_SEQERROR);
    // The units list comes from the script, with the current index pointing at m_unit, or 0 when
    // the script's list leaves it out.
    if (msg == MSG_GET && cap->Cap == ICAP_UNITS) {
      std::vector<TW_UINT32> items(m_script.units.begin(), m_script.units.end());
      auto at = std::find(m_script.units.begin(), m_script.units.end(), m_unit);
      return AnswerEnumeration(
          cap, TWTY_UINT16, items,
          at == m_script.units.end() ? 0 : static_cast<TW_UINT32>(at - m_script.units.begin()));
    }
    Capability current;
    if (!CurrentItem(cap->Cap, &current)) return Fail(TWCC_CAPUNSUPPORTED);
    auto listed = [&](const std::vector<TW_UINT16>& caps) {
      return std::find(caps.begin(), caps.end(), cap->Cap) != caps.end();
    };
    // Checked before the other cases, so a listed capability gets this container for MSG_GET,
    // MSG_GETCURRENT and MSG_GETDEFAULT alike.
    if (listed(m_script.badContainer)) {
      TW_UINT16 rc = AnswerEnumeration(cap, current.itemType, {current.raw}, 0);
      if (rc == TWRC_SUCCESS) {  // claims a thousand items and points at the last
        auto* e = static_cast<TW_ENUMERATION*>(m_entry.DSM_MemLock(cap->hContainer));
        e->NumItems = 1000;
        e->CurrentIndex = 999;
        m_entry.DSM_MemUnlock(cap->hContainer);
      }
      return rc;
    }
    if (msg == MSG_GETCURRENT && listed(m_script.enumCurrent))
      return AnswerEnumeration(cap, current.itemType, {current.raw + 1, current.raw, current.raw + 2}, 1);
    if (msg == MSG_GET && cap->Cap == CAP_FEEDERENABLED && m_script.feeder == "enum")
      return AnswerEnumeration(cap, TWTY_BOOL, {0, 1}, current.raw ? 1 : 0);
    return AnswerOneValue(cap, current.itemType, current.raw);
  }
  // Any other message, including MSG_RESET, is refused as a bad operation.
  if (msg != MSG_SET) return Fail(TWCC_CAPBADOPERATION);
  if (m_state != 4) return Fail(TWCC_SEQERROR);
  auto* data = cap->hContainer ? static_cast<unsigned char*>(m_entry.DSM_MemLock(cap->hContainer)) : nullptr;
  if (!data) return Fail(TWCC_BADVALUE);
  TW_UINT16 type;
  // Every container begins with its item type.
  std::memcpy(&type, data, sizeof type);
  Capability value{type, 0};
  // Only the first item of an array is kept; an empty array stores 0.
  if (cap->ConType == TWON_ARRAY) {
    TW_UINT32 count;
    std::memcpy(&count, data + offsetof(TW_ARRAY, NumItems), sizeof count);
    if (count > 0) std::memcpy(&value.raw, data + offsetof(TW_ARRAY, ItemList), TwainItemSize(type));
    *detail += count == 0 ? "=[]" : "=[" + ItemText(type, value.raw) + "]";
  } else if (type >= TWTY_STR32 && type <= TWTY_STR255) {
    *detail += "=\"" + std::string(reinterpret_cast<const char*>(data + 2)) + "\"";
  } else {
    std::memcpy(&value.raw, data + offsetof(TW_ONEVALUE, Item), TwainItemSize(type));
    *detail += "=" + ItemText(type, value.raw);
  }
  m_entry.DSM_MemUnlock(cap->hContainer);

  switch (cap->Cap) {
    case ICAP_UNITS:
      // Units must be on the script's list, and pixels are refused even when listed.
      if (std::find(m_script.units.begin(), m_script.units.end(), value.raw) == m_script.units.end() ||
          value.raw == TWUN_PIXELS)
        return Fail(TWCC_BADVALUE);
      m_unit = static_cast<TW_UINT16>(value.raw);
      return TWRC_SUCCESS;
    case ICAP_XRESOLUTION:
      // The value arrives in the current unit and is kept per inch: 78.74 dots per centimetre
      // gives 200 dots per inch.
      m_xres = FromFix32Raw(value.raw) * UnitsPerInch(m_unit);
      return TWRC_SUCCESS;
    case ICAP_YRESOLUTION:
      m_yres = FromFix32Raw(value.raw) * UnitsPerInch(m_unit);
      return TWRC_SUCCESS;
    case CAP_FEEDERENABLED:
      // A fixed feeder takes the value it already has and refuses any other.
      if (m_script.feeder == "fixed" && value.raw != m_caps[CAP_FEEDERENABLED].raw)
        return Fail(TWCC_BADVALUE);
      break;
    default:
      break;
  }
  // Any other capability is stored as sent, even one the source never had, and later MSG_GET
  // requests answer with it.
  m_caps[cap->Cap] = value;
  return TWRC_SUCCESS;
}

TW_UINT16 Source::Control(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, std::string* detail) {
  switch (dat) {
    case DAT_ENTRYPOINT:
      if (msg != MSG_SET || !data) return Fail(TWCC_BADPROTOCOL);
      // Entry points are required before MSG_OPENDS and for every container the source allocates.
      std::memcpy(&m_entry, data, sizeof m_entry);
      return TWRC_SUCCESS;
    case DAT_IDENTITY:
      if (msg == MSG_OPENDS) {
        if (m_state != 3 || !m_entry.DSM_Entry) return Fail(TWCC_SEQERROR);
        m_state = 4;
        return TWRC_SUCCESS;
      }
      if (msg == MSG_CLOSEDS) {
        // Closing is accepted in any state and stops a pending notification first.
        StopNotifier();
        m_state = 3;
        return TWRC_SUCCESS;
      }
      return Fail(TWCC_BADPROTOCOL);
    case DAT_STATUS: {
      auto* status = static_cast<TW_STATUS*>(data);
      status->ConditionCode = m_condition;
      status->Data = 0;
      // The condition is reported once; a second DAT_STATUS reads TWCC_SUCCESS.
      m_condition = TWCC_SUCCESS;
      return TWRC_SUCCESS;
    }
    case DAT_CAPABILITY:
      return CapabilityRequest(msg, static_cast<TW_CAPABILITY*>(data), detail);
    case DAT_USERINTERFACE:
      if (msg == kMsgScanValue) {
        *detail = std::to_string(reinterpret_cast<std::uintptr_t>(data));
        return m_state >= 4 ? TWRC_SUCCESS : Fail(TWCC_SEQERROR);
      }
      if (msg == MSG_ENABLEDS) {
        if (m_state != 4) return Fail(TWCC_SEQERROR);
        if (m_script.empty || m_script.pages <= 0) return Fail(TWCC_NOMEDIA);
        m_state = 5;
        // Each enable starts again from the first image.
        m_image = 0;
        m_imageOpen = false;
        StartNotifier();
        return TWRC_SUCCESS;
      }
      if (msg == MSG_DISABLEDS) {
        if (m_state < 5) return Fail(TWCC_SEQERROR);
        StopNotifier();
        m_state = 4;
        return TWRC_SUCCESS;
      }
      return Fail(TWCC_BADPROTOCOL);
    case DAT_EVENT: {
      auto* event = static_cast<TW_EVENT*>(data);
      // Every event other than a pending ready is not the source's.
      event->TWMessage = MSG_NULL;
      if (m_readyPending && m_state == 5) {
        m_readyPending = false;
        m_state = 6;
        event->TWMessage = MSG_XFERREADY;
        return TWRC_DSEVENT;
      }
      return TWRC_NOTDSEVENT;
    }
    case DAT_SETUPMEMXFER: {
      auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
      // A buffer has to hold at least one row; the source offers up to 1 MiB and prefers 64 KiB.
      setup->MinBufSize = BytesPerRow();
      setup->MaxBufSize = 1u << 20;
      setup->Preferred = 64u << 10;
      return TWRC_SUCCESS;
    }
    case DAT_PENDINGXFERS: {
      auto* pending = static_cast<TW_PENDINGXFERS*>(data);
      if (m_state < 5) return Fail(TWCC_SEQERROR);
      if (msg == MSG_ENDXFER) {
        // Before a page was ready there is nothing to end.
        if (m_state < 6) {
          pending->Count = 0;
          return TWRC_SUCCESS;
        }
        // Two duplex pages make 4 images; after image 1, 3 are left and the state stays 6, after
        // image 4 none are left and it returns to 5.
        const int left = TotalImages() - m_image;
        pending->Count = static_cast<TW_UINT16>(std::max(left, 0));
        m_state = left > 0 ? 6 : 5;
        m_rowsSent = m_blocks = 0;
        m_imageOpen = false;
        *detail = "count=" + std::to_string(pending->Count);
        return TWRC_SUCCESS;
      }
      if (msg == MSG_RESET) {
        pending->Count = 0;
        // The rest of the images are skipped: m_image at TotalImages makes any later count 0.
        m_image = TotalImages();
        m_state = 5;
        return TWRC_SUCCESS;
      }
      return Fail(TWCC_BADPROTOCOL);
    }
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 Source::Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, std::string* detail) {
  switch (dat) {
    case DAT_IMAGELAYOUT: {
      auto* layout = static_cast<TW_IMAGELAYOUT*>(data);
      const double perInch = UnitsPerInch(m_unit);
      // Frame coordinates come in the current unit and are kept in inches.
      auto inches = [&](TW_FIX32 v) { return (v.Whole + v.Frac / 65536.0) / perInch; };
      if (msg == MSG_SET) {
        if (m_state != 4) return Fail(TWCC_SEQERROR);
        m_layoutLeft = inches(layout->Frame.Left);
        m_layoutTop = inches(layout->Frame.Top);
        m_layoutWidth = inches(layout->Frame.Right) - m_layoutLeft;
        m_layoutHeight = inches(layout->Frame.Bottom) - m_layoutTop;
        auto raw = [](TW_FIX32 v) {
          // Rebuilds the packed raw form of a TW_FIX32 so Fix32Text can log it.
          return static_cast<TW_UINT32>(static_cast<TW_UINT16>(v.Whole)) | TW_UINT32{v.Frac} << 16;
        };
        *detail = Fix32Text(raw(layout->Frame.Left)) + "," + Fix32Text(raw(layout->Frame.Top)) + "," +
                  Fix32Text(raw(layout->Frame.Right)) + "," + Fix32Text(raw(layout->Frame.Bottom));
        if (m_layoutWidth <= 0 || m_layoutHeight <= 0) return Fail(TWCC_BADVALUE);
        return TWRC_SUCCESS;
      }
      return Fail(TWCC_BADPROTOCOL);
    }
    case DAT_GRAYRESPONSE:
    case DAT_RGBRESPONSE: {
      if (m_state != 4) return Fail(TWCC_SEQERROR);
      // Only element 128 is logged, so the table passed must hold at least 129 elements.
      const auto* e = static_cast<const TW_ELEMENT8*>(data);
      *detail = std::to_string(e[128].Channel1) + "," + std::to_string(e[128].Channel2) + "," +
                std::to_string(e[128].Channel3);
      return TWRC_SUCCESS;
    }
    case DAT_IMAGEINFO: {
      if (m_state < 6) return Fail(TWCC_SEQERROR);
      OpenImage();
      auto* info = static_cast<TW_IMAGEINFO*>(data);
      *info = {};
      // Only the whole part of the resolution is reported; the fraction is 0.
      info->XResolution = {static_cast<TW_INT16>(m_xres), 0};
      info->YResolution = {static_cast<TW_INT16>(m_yres), 0};
      info->ImageWidth = Width();
      info->ImageLength = Length();
      const int bpp = BitsPerPixel();
      const TW_UINT16 type = static_cast<TW_UINT16>(m_caps.at(ICAP_PIXELTYPE).raw);
      info->SamplesPerPixel = type == TWPT_RGB ? 3 : 1;
      for (int i = 0; i < info->SamplesPerPixel; ++i)
        info->BitsPerSample[i] = static_cast<TW_INT16>(bpp / info->SamplesPerPixel);
      info->BitsPerPixel = static_cast<TW_INT16>(bpp);
      info->PixelType = static_cast<TW_INT16>(type);
      info->Compression = static_cast<TW_UINT16>(m_caps.at(ICAP_COMPRESSION).raw);
      *detail = "image=" + std::to_string(m_image);
      return TWRC_SUCCESS;
    }
    case DAT_IMAGEMEMXFER: {
      if (m_state < 6) return Fail(TWCC_SEQERROR);
      auto* xfer = static_cast<TW_IMAGEMEMXFER*>(data);
      OpenImage();
      ++m_blocks;
      // m_blocks counts this block already, so cancel-at 2 1 delivers the first block of image 2
      // and cancels from the first; with cancel-at 2 2 the first block arrives and the second is
      // cancelled. Cancel and fail are checked before the buffer is.
      if (m_image == m_script.cancelImage && m_blocks >= m_script.cancelBlock) return TWRC_CANCEL;
      if (m_image == m_script.failImage && m_script.failCondition) return Fail(m_script.failCondition);
      const TW_UINT32 stride = BytesPerRow();
      // Whole rows only: a 64 KiB buffer holds 65536 / 216 = 303 rows of the default 1-bit page,
      // so its 2200 rows take 7 full blocks and one of 79.
      const int rows = std::min<int>(static_cast<int>(xfer->Memory.Length / stride), Length() - m_rowsSent);
      // A buffer shorter than one row, or a request after the last row, gives 0 rows and is
      // refused like a buffer without a pointer.
      if (rows <= 0 || !xfer->Memory.TheMem || !(xfer->Memory.Flags & TWMF_POINTER))
        return Fail(TWCC_BADVALUE);
      FillRows(static_cast<unsigned char*>(xfer->Memory.TheMem), m_rowsSent, rows);
      xfer->Compression = TWCP_NONE;
      xfer->BytesPerRow = stride;
      xfer->Columns = static_cast<TW_UINT32>(Width());
      xfer->Rows = static_cast<TW_UINT32>(rows);
      xfer->XOffset = 0;
      xfer->YOffset = static_cast<TW_UINT32>(m_rowsSent);
      xfer->BytesWritten = static_cast<TW_UINT32>(rows) * stride;
      m_rowsSent += rows;
      // The first block moves the source to state 7, which DAT_EXTIMAGEINFO requires.
      m_state = 7;
      *detail = "rows=" + std::to_string(rows);
      // The block with the last row of the image reports TWRC_XFERDONE.
      return m_rowsSent >= Length() ? TWRC_XFERDONE : TWRC_SUCCESS;
    }
    case DAT_EXTIMAGEINFO:
    case kDatEarlyExtInfo:
      // The early request is answered from state 6, before any data; the regular one needs a
      // transfer under way.
      if (m_state < (dat == DAT_EXTIMAGEINFO ? 7 : 6)) return Fail(TWCC_SEQERROR);
      FillExtInfo(static_cast<TW_EXTIMAGEINFO*>(data));
      return TWRC_SUCCESS;
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

// Every request but the identity query is checked against the script's refusals, then dispatched
// by data group and logged with its detail.
TW_UINT16 Source::Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  if (!origin) {
    // Without an origin only the identity query is answered; it resets the source and rereads the
    // script, so a new session starts from the defaults.
    if (dg != DG_CONTROL || dat != DAT_IDENTITY || msg != kMsgIdentity || !data) return TWRC_FAILURE;
    Reset();
    Log("DG_CONTROL DAT_IDENTITY 0x8001");
    auto* id = static_cast<TW_IDENTITY*>(data);
    *id = {};
    id->Version = {1, 0, TWLG_ENGLISH_USA, TWCY_USA, "1.0 stand-in"};
    id->ProtocolMajor = 2;
    id->ProtocolMinor = 2;
    // DF_DS2 is announced unless the script has no-ds2.
    id->SupportedGroups = DG_CONTROL | DG_IMAGE | (m_script.ds2 ? DF_DS2 : 0);
    std::strcpy(id->Manufacturer, "Quendrale");
    std::strcpy(id->ProductFamily, "Folvanix");
    std::strcpy(id->ProductName, "Folvanix 2650 TWAIN stand-in");
    m_identity = *id;
    return TWRC_SUCCESS;
  }
  if (dat == DAT_IDENTITY && msg == MSG_OPENDS) {
    // Opening the source keeps the application's identity as the destination of notifications, and
    // takes the Id assigned in the identity passed as data.
    m_app = *origin;
    if (data) m_identity.Id = static_cast<TW_IDENTITY*>(data)->Id;
  }
  std::string detail;
  // The refusals come before every state and data check, and a refused request is logged as
  // refused and never handled; the capability is only read from non-null data.
  for (const Refusal& r : m_script.refusals) {
    const TW_UINT16 cap = dat == DAT_CAPABILITY && data ? static_cast<TW_CAPABILITY*>(data)->Cap : 0;
    if (r.dat != dat || (r.msg != 0 && r.msg != msg) || (r.cap != 0 && r.cap != cap)) continue;
    Log(DgName(dg) + " " + DatName(dg, dat) + " " + MsgName(msg) + (cap ? " " + Hex(cap) : "") + " refused");
    // The exception leaves through DS_Entry to its caller.
    if (r.raise) throw std::runtime_error("the stand-in data source raised");
    return Fail(r.condition);
  }
  // Null data are refused for every DAT except DAT_USERINTERFACE.
  TW_UINT16 rc = !data && dat != DAT_USERINTERFACE ? Fail(TWCC_BADVALUE)
                 : dg == DG_CONTROL                ? Control(dat, msg, data, &detail)
                 : dg == DG_IMAGE                  ? Image(dat, msg, data, &detail)
                                                   : Fail(TWCC_BADPROTOCOL);
  // Each handled request is logged once, after handling, with whatever detail the handler set.
  Log(DgName(dg) + " " + DatName(dg, dat) + " " + MsgName(msg) + (detail.empty() ? "" : " " + detail));
  return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(pTW_IDENTITY pOrigin, TW_UINT32 DG,
                                                                     TW_UINT16 DAT, TW_UINT16 MSG,
                                                                     TW_MEMREF pData) {
  // The exported entry forwards every call to the one Source.
  return TheSource().Entry(pOrigin, DG, DAT, MSG, pData);
}
