// main() of a program written with the Windows entry wWinMain.
#include "platform/console.h"
#include "platform/loader.h"
#include "platform/user.h"

int main() {
  // wWinMain's line starts after the program's name (the first argument
  // ends at a closing quote or a blank).
  LPWSTR line = GetCommandLineW();
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return wWinMain(GetModuleHandleW(nullptr), nullptr, line, SW_SHOWDEFAULT);
}
