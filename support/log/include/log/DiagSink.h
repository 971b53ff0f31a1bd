// The diagnostics sink: the process's one log sink, living on a thread of
// its own, taking feature levels and the logger library's path from the
// diagnostics-configuration server and handing every line to the logger
// library's Emit.
//
// Include as "log/DiagSink.h" (link `support_log`).
//
// Contract:
// - StartDiagSink returns once the sink thread is ready: by then the sink is
//   in g_LogObject (when the server was reached) and has loaded its first
//   configuration. While started, a further call returns at once. Without a
//   server nothing is published and the process logs nothing.
// - StopDiagSink ends the thread (waiting up to 10 s while pumping
//   messages), which takes the sink out of g_LogObject; a later
//   StartDiagSink starts afresh. Harmless when not started. A thread that
//   does not end in time is left to finish by itself (never killed) and the
//   stop is logged.
// - Start and stop may be called from any threads; they are serialised.
// - Flag words keep their levels from one sink to the next.
// - The logger library is loaded only from an absolute path to a file owned
//   by root or by the process's user and writable by no one else, in
//   folders held the same way (or sticky); a
//   replaced library is unloaded only once no line is in it.
#pragma once

#include "platform/types.h"

// The companies and components the deliverables pass.
inline constexpr const wchar_t* kDiagCompany = L"Quendrale";

void StartDiagSink(const wchar_t* company, const wchar_t* component);
void StopDiagSink();
