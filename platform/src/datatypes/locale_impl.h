// The object behind `_locale_t`, shared by the formatter and the parsers.
#pragma once

#include <locale.h>

struct FvLocale {
  locale_t handle;  // from newlocale
  bool permanent;   // the cached "C" locale, never freed
};
