// Settings requests the driver's tests send: the ADF with its two image
// sources, and the power-saving times.
//
// Header-only: nothing to link.
#pragma once

#include <string>

namespace fvtest {

// One image source of the ADF: unset, or one stream of `type` ("Gray",
// "Color", "Mono"; the stream's ID adds 1 for the front, 2 for the back).
struct SideRequest {
  bool set = true;
  std::string type = "Gray";
  int dpi = 100;
  bool jpeg = false;  // JPEG transfer (not for Mono)
  bool frame = true;  // a 1.9 x 2.8 inch page, else the template's frame
};

struct AdfRequest {
  SideRequest front;
  SideRequest back;
  std::string adfExtra;  // more XML inside the ADF item, before its image sources
};

inline std::string ImageSourceRequest(const char* id, const SideRequest& side, const char* number) {
  std::string s = std::string("<Item ID=\"") + id + "\" IsSet=\"" + (side.set ? "true" : "false") + "\">";
  if (side.set) {
    s += "<Streams><List><Item ID=\"" + side.type + number + "\" IsSet=\"true\">";
    if (side.type != "Mono")
      s += std::string("<Format><JPEGTransfer><Enum><Value IsCurrent=\"true\">") +
           (side.jpeg ? "On" : "Off") + "</Value></Enum></JPEGTransfer></Format>";
    if (side.frame) s += "<Frame><Width>1900</Width><Length>2800</Length></Frame>";
    s += "<Resolutions><Enum><Value IsCurrent=\"true\">" + std::to_string(side.dpi) +
         "</Value></Enum></Resolutions></Item></List></Streams>";
  }
  return s + "</Item>";
}

inline std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

inline std::wstring SettingsRequest(const AdfRequest& r) {
  return Widen("<Scanner><DocumentSources><List><Item ID=\"ADF\">" + r.adfExtra + "<ImageSources><List>" +
               ImageSourceRequest("Front1", r.front, "1") + ImageSourceRequest("Back1", r.back, "2") +
               "</List></ImageSources></Item></List></DocumentSources></Scanner>");
}

// Both sides gray at 100 dpi (`duplex` false: the front only).
inline std::wstring GrayRequest(bool duplex = true) {
  AdfRequest r;
  r.back.set = duplex;
  return SettingsRequest(r);
}

// A sleep time, or a power-off time, in minutes.
inline std::wstring SleepRequest(int minutes) {
  return L"<Scanner><HardwareSettings><SleepTimeout><Range><Value>" + std::to_wstring(minutes) +
         L"</Value></Range></SleepTimeout></HardwareSettings></Scanner>";
}
inline std::wstring PowerOffRequest(int minutes) {
  return L"<Scanner><HardwareSettings><OffTimeout><Range><Value>" + std::to_wstring(minutes) +
         L"</Value></Range></OffTimeout></HardwareSettings></Scanner>";
}

}  // namespace fvtest
