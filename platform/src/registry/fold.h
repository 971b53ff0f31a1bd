// Case folding of key and value names.
#pragma once

#include <string>
#include <string_view>

namespace fvp::registry {

// The name as the store compares it: each character mapped to its upper
// case where the Unicode simple case mapping gives one (Latin, Greek,
// Cyrillic, Armenian, full-width Latin), then UTF-8. The mapping is a fixed
// table, never the process locale, so every process folds alike.
std::string FoldName(std::wstring_view name);

// The upper case of one character (the character itself when it has none).
char32_t FoldChar(char32_t c);

}  // namespace fvp::registry
