// What tests of reads share: a duplex settings document, and what a Read
// left in a raster mapping, read as a consumer would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fvtest/settings_request.h"
#include "platform/filemap.h"
#include "sharedbuffers/SharedBuffers.h"

namespace haltest {

// The ADF, both sides gray at 100 dpi, in the template's frame.
inline const std::wstring kDuplexGrayText = [] {
  fvtest::AdfRequest r;
  r.front.frame = r.back.frame = false;
  return fvtest::SettingsRequest(r);
}();
inline const wchar_t* const kDuplexGray = kDuplexGrayText.c_str();

// What a Read left in the raster mapping, read as a consumer would.
struct Filled {
  struct Block {
    ULONGLONG used;
    LONG boundary;
    std::vector<BYTE> data;
  };
  std::vector<Block> blocks;  // blocks with data or a level
  std::vector<RasterBlockRecord> descriptors;
  RasterBlockRecord manager;
};

inline Filled ReadRasterMapping(const std::wstring& name) {
  Filled f{};
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  EXPECT_NE(mapping, nullptr);
  if (!mapping) return f;
  const auto* base = static_cast<const BYTE*>(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  const auto& area = *reinterpret_cast<const RasterBlockArea*>(base);
  EXPECT_EQ(area.magic, kRasterBlockMagic);
  const auto* entries = reinterpret_cast<const RasterBlockEntry*>(base + sizeof area);
  const auto* records = reinterpret_cast<const RasterBlockRecord*>(entries + area.blockCount);
  for (DWORD i = 0; i < area.blockCount; ++i) {
    if (entries[i].used == 0 && entries[i].boundary == 0) continue;
    const BYTE* data = base + area.dataOffset + i * area.blockSize;
    f.blocks.push_back({entries[i].used, entries[i].boundary, {data, data + entries[i].used}});
  }
  f.descriptors.assign(records, records + area.descriptorCount);
  f.manager = area.manager;
  ::UnmapViewOfFile(base);
  ::CloseHandle(mapping);
  return f;
}

}  // namespace haltest
