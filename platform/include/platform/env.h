// The process environment, guarded.
//
// Contract: glibc's getenv/setenv are not safe against each other across
// threads. Every platform and product read or write of the environment goes
// through these two calls, which hold one process-wide lock; values are
// copied out, never handed as pointers into `environ`.
//
// Names are case-sensitive as on Linux. Windows' DLL search variable "Path"
// (";"-separated) is a variable of its own, distinct from the shell's PATH;
// as every Windows process has one, the first access defines it as empty
// when the process was started without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fvp {

std::optional<std::string> EnvGet(std::string_view name);
// Sets the variable, or removes it when `value` is empty (nullopt).
bool EnvSet(std::string_view name, const std::optional<std::string>& value);
// Every variable as "NAME=value", copied under the lock (for a child).
std::vector<std::string> EnvSnapshot();

}  // namespace fvp
