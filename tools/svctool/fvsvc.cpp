// fvsvc: services from the command line, as an administrator or a test uses
// them (create, start, stop, query, delete, send any control, list, read
// the event log). See README.md.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmdline.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/services.h"

namespace {

// Bounds both waits, the one after start in WaitWhile and the one in Stop; once it passes, the
// last state read is printed and the command ends with 1.
constexpr auto kWait = std::chrono::seconds(30);

// The one error type main reports: its message goes to standard error after "fvsvc: " and the exit
// status is 1. Commands throw it directly or through Fail.
struct Failure {
  std::string message;
};

// A name with its numeric value; NameOf reads the tables from value to name for printing, and
// Parse reads them from name to value for arguments.
struct Named {
  const char* name;
  DWORD value;
};

// Names printed for dwCurrentState; a state not listed prints as "?".
const Named kStates[] = {{"STOPPED", SERVICE_STOPPED},         {"START_PENDING", SERVICE_START_PENDING},
                         {"STOP_PENDING", SERVICE_STOP_PENDING}, {"RUNNING", SERVICE_RUNNING},
                         {"CONTINUE_PENDING", SERVICE_CONTINUE_PENDING},
                         {"PAUSE_PENDING", SERVICE_PAUSE_PENDING}, {"PAUSED", SERVICE_PAUSED}};
// Bits of dwControlsAccepted, printed in this order by PrintStatus.
const Named kAccepts[] = {{"STOP", SERVICE_ACCEPT_STOP},
                          {"PAUSE_CONTINUE", SERVICE_ACCEPT_PAUSE_CONTINUE},
                          {"SHUTDOWN", SERVICE_ACCEPT_SHUTDOWN},
                          {"PARAMCHANGE", SERVICE_ACCEPT_PARAMCHANGE},
                          {"NETBINDCHANGE", SERVICE_ACCEPT_NETBINDCHANGE},
                          {"HARDWAREPROFILECHANGE", SERVICE_ACCEPT_HARDWAREPROFILECHANGE},
                          {"POWEREVENT", SERVICE_ACCEPT_POWEREVENT},
                          {"SESSIONCHANGE", SERVICE_ACCEPT_SESSIONCHANGE}};
// Accepted by --start in any case; a number is taken too, since Parse falls back to Number.
const Named kStartTypes[] = {{"auto", SERVICE_AUTO_START}, {"demand", SERVICE_DEMAND_START},
                             {"disabled", SERVICE_DISABLED}};
// Controls the control command takes by name. Device event and session change are absent, and
// Control refuses them even as numbers, since they need the event data that the device and session
// commands build.
const Named kControls[] = {{"stop", SERVICE_CONTROL_STOP},
                           {"pause", SERVICE_CONTROL_PAUSE},
                           {"continue", SERVICE_CONTROL_CONTINUE},
                           {"interrogate", SERVICE_CONTROL_INTERROGATE},
                           {"shutdown", SERVICE_CONTROL_SHUTDOWN},
                           {"paramchange", SERVICE_CONTROL_PARAMCHANGE},
                           {"netbindadd", SERVICE_CONTROL_NETBINDADD},
                           {"netbindremove", SERVICE_CONTROL_NETBINDREMOVE},
                           {"netbindenable", SERVICE_CONTROL_NETBINDENABLE},
                           {"netbinddisable", SERVICE_CONTROL_NETBINDDISABLE},
                           {"hardwareprofilechange", SERVICE_CONTROL_HARDWAREPROFILECHANGE},
                           {"powerevent", SERVICE_CONTROL_POWEREVENT}};
// EVENT of the session command; the test's "session_logoff" reaches the service as type 6.
const Named kSessionEvents[] = {{"console_connect", WTS_CONSOLE_CONNECT}, {"console_disconnect", WTS_CONSOLE_DISCONNECT},
                                {"remote_connect", WTS_REMOTE_CONNECT},   {"remote_disconnect", WTS_REMOTE_DISCONNECT},
                                {"session_logon", WTS_SESSION_LOGON},     {"session_logoff", WTS_SESSION_LOGOFF},
                                {"session_lock", WTS_SESSION_LOCK},       {"session_unlock", WTS_SESSION_UNLOCK}};
// EVENT of the device command, sent as the event type with the device path as data.
const Named kDeviceEvents[] = {{"arrival", DBT_DEVICEARRIVAL}, {"removal", DBT_DEVICEREMOVECOMPLETE}};
// Names for the event types that the events command reads back.
const Named kEventTypes[] = {{"Success", EVENTLOG_SUCCESS},           {"Error", EVENTLOG_ERROR_TYPE},
                             {"Warning", EVENTLOG_WARNING_TYPE},      {"Information", EVENTLOG_INFORMATION_TYPE},
                             {"AuditSuccess", EVENTLOG_AUDIT_SUCCESS}, {"AuditFailure", EVENTLOG_AUDIT_FAILURE}};

using fvp::cmdline::CommandLine;
using fvp::cmdline::Option;
using fvp::cmdline::Outcome;

// What the options of create and stop say.
struct Settings {
  std::wstring display, account, description, depends;  // depends: names, each ended by L'\0'
  // Used when --start is not given; query then shows START_TYPE 3.
  DWORD start = SERVICE_DEMAND_START;
  // Cleared only by --nowait; Stop then returns after the control without polling.
  bool wait = true;
};

// Declared here because the --start callback in AllOptions uses it before its definition next to
// Parse.
DWORD ParseStartType(const std::string& text);

// Every option of every command, each filling `s`.
std::vector<Option> AllOptions(Settings& s) {
  // Makes a callback that stores an option's UTF-8 value, widened, in one Settings field; like
  // every callback here it returns an empty string.
  auto wide = [](std::wstring* field) {
    return [field](const char* value) {
      *field = fvp::WideFromUtf8(value);
      return std::string();
    };
  };
  // Every callback writes into `s` by reference or pointer, so `s` must outlive every parse that
  // uses the returned options.
  return {
      {"display", "TEXT", "the display name (create)", wide(&s.display)},
      {"start", "auto|demand|disabled", "the start type (create; default demand)",
       [&s](const char* value) {
         // An unknown word throws Failure from inside the callback, e.g. "--start sometimes" gives
         // unknown start type "sometimes".
         s.start = ParseStartType(value);
         return std::string();
       }},
      {"depend", "NAME", "a service it needs (create; again for another)",
       [&s](const char* value) {
         // Appends, so repeated --depend builds a list: "--depend A --depend B" gives L"A\0B\0",
         // and Create adds the final L'\0' that ends it.
         s.depends.append(fvp::WideFromUtf8(value)).push_back(L'\0');
         return std::string();
       }},
      {"account", "NAME", "the account it runs as (create; only LocalSystem)", wide(&s.account)},
      {"description", "TEXT", "its description (create)", wide(&s.description)},
      {"nowait", nullptr, "return once the stop is asked for (stop)",
       [&s](const char*) {
         s.wait = false;
         return std::string();
       }},
  };
}

// The command line of fvsvc with `options`; its usage lists them.
CommandLine Fvsvc(std::vector<Option> options) {
  // One table drives both the parse and the usage text, so an option left out of the table, as
  // ParseOptions does for other commands, is also unknown to the parse.
  return CommandLine(
      "fvsvc", std::move(options),
      {"create NAME COMMAND-LINE [--display TEXT] [--start auto|demand|disabled]",
       "        [--depend NAME]... [--account NAME] [--description TEXT]",
       "start NAME [ARG...]        (waits until it leaves START_PENDING)",
       "stop NAME [--nowait]       (waits until it is stopped)", "query NAME", "delete NAME",
       "control NAME CONTROL       (a name below or a number, 128-255 for user controls)",
       "session NAME EVENT SESSION (EVENT: console_connect ... session_unlock, or 1-8)",
       "device NAME arrival|removal|NUMBER DEVICE-PATH", "list", "events SOURCE"},
      "",
      "CONTROL: stop pause continue interrogate shutdown paramchange netbindadd netbindremove\n"
      "         netbindenable netbinddisable hardwareprofilechange powerevent");
}

std::string Usage() {
  // The callbacks bind to this local, which lives through the call; nothing is parsed, so it stays
  // unused.
  Settings unused;
  return Fvsvc(AllOptions(unused)).Usage();
}

// Asked for the usage after a command's words.
struct Help {};

// The options of `args` from `from` on, of those `allowed` ("--nowait").
Settings ParseOptions(const std::vector<std::string>& args, std::size_t from,
                      const std::vector<std::string>& allowed) {
  // Declared before the table because the options' callbacks fill it.
  Settings s;
  std::vector<Option> table;
  // Keeps only the options the command allows; any other, such as --nowait given to create, is
  // then refused as unknown.
  for (Option& option : AllOptions(s))
    if (std::find(allowed.begin(), allowed.end(), std::string("--") + option.name) != allowed.end())
      table.push_back(std::move(option));
  // getopt reads words: "fvsvc", then the command's.
  std::vector<std::string> words = args;
  // The parser expects argv[0] to be the program name, so the prepended word shifts every index by
  // one.
  words.insert(words.begin(), "fvsvc");
  std::vector<char*> argv;
  // argv points into `words`, which must not change while the parse runs.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  CommandLine line = Fvsvc(std::move(table));
  const int count = static_cast<int>(words.size());
  // Parsing starts past the positional words. Example: "create Scan /bin/true --display X" gives
  // four args and from 2, words "fvsvc Scan /bin/true --display X", so parsing starts at index 3,
  // "--display".
  const Outcome outcome = line.Parse(count, argv.data(), static_cast<int>(from) + 1);
  // Caught in main, which prints the usage to standard output and ends with 0.
  if (outcome == Outcome::kHelp) throw Help{};
  if (outcome == Outcome::kRefused) {
    const auto& problem = line.Refusal();
    if (problem.kind == fvp::cmdline::Problem::kMissingValue)
      throw Failure{"option " + problem.word + " needs a value"};
    if (problem.kind == fvp::cmdline::Problem::kUnknown) throw Failure{"unknown option " + problem.word};
    throw Failure{problem.message};
  }
  // A word the parser left unread, such as a stray positional word after the options, is refused
  // too and reported as an unknown option.
  if (line.Next() < count) throw Failure{"unknown option " + words[static_cast<std::size_t>(line.Next())]};
  return s;
}

template <std::size_t N>
const char* NameOf(const Named (&table)[N], DWORD value) {
  // Linear search; the first entry with the value wins, and "?" comes back when none matches, e.g.
  // state 0 in List.
  for (const auto& n : table)
    if (n.value == value) return n.name;
  return "?";
}

std::optional<DWORD> Number(const std::string& text) {
  // Ten characters hold the longest 32-bit value both in hex, "0xFFFFFFFF", and in decimal,
  // "4294967295"; longer text is refused before conversion.
  if (text.empty() || text.size() > 10) return std::nullopt;
  char* end = nullptr;
  // Base 0 takes decimal, "0x" hex and leading-zero octal, so "0x80" and "128" give the same
  // control.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Refuses trailing characters, values above 32 bits and a leading sign, which strtoull would
  // otherwise accept.
  if (*end || v > 0xFFFFFFFFull || text[0] == '-' || text[0] == '+') return std::nullopt;
  return static_cast<DWORD>(v);
}

// A name from the table (ignoring case) or a number.
template <std::size_t N>
DWORD Parse(const Named (&table)[N], const std::string& text, const char* what) {
  // Names are tried before numbers; only when no name matches is the text read as a number, which
  // is returned as is even when no entry has that value.
  for (const auto& n : table) {
    std::string a = n.name, b = text;
    // Both sides are lowered, so "PAUSE", "Pause" and "pause" all match; casting through unsigned
    // char keeps tolower defined for bytes above 127.
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a == b) return n.value;
  }
  if (auto v = Number(text)) return *v;
  // `what` names the kind of argument, e.g. unknown control "bogus".
  throw Failure{std::string("unknown ") + what + " \"" + text + "\""};
}

DWORD ParseStartType(const std::string& text) { return Parse(kStartTypes, text, "start type"); }

// Short texts for the service errors fvsvc meets; any other code falls back to the platform's
// text, e.g. 1234 prints as "Unknown error.".
std::string ErrorText(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_INVALID_NAME: return "invalid name";
    case ERROR_FILE_NOT_FOUND: return "image not found";
    case ERROR_INVALID_SERVICE_CONTROL: return "the service does not accept this control";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "the service did not answer in time";
    case ERROR_SERVICE_ALREADY_RUNNING: return "already running";
    case ERROR_SERVICE_DISABLED: return "disabled";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "no such service";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "the service cannot accept controls now";
    case ERROR_SERVICE_NOT_ACTIVE: return "not running";
    case ERROR_PROCESS_ABORTED: return "the service process ended";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "marked for delete";
    case ERROR_SERVICE_EXISTS: return "exists already";
    case ERROR_DUPLICATE_SERVICE_NAME: return "the display name is in use";
    default: return fvp::ErrorText(code);
  }
}

// Builds "what: text (code)", e.g. "start Scan: already running (1056)".
[[noreturn]] void Fail(const std::string& what, DWORD code) {
  throw Failure{what + ": " + ErrorText(code) + " (" + std::to_string(code) + ")"};
}

std::wstring Wide(const std::string& s) { return fvp::WideFromUtf8(s); }
std::string Narrow(const std::wstring& s) { return fvp::Utf8FromWide(s); }

// Owns one service or manager handle and closes it on destruction; copying is deleted so no handle
// is closed twice. A null handle is held and not closed, so a failed open can be wrapped before it
// is checked, as in Create and List.
class Handle {
 public:
  explicit Handle(SC_HANDLE h) : m_h(h) {}
  ~Handle() {
    if (m_h) CloseServiceHandle(m_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE Get() const { return m_h; }

 private:
  SC_HANDLE m_h;
};

// Returns a raw handle for the caller to wrap in Handle; a failed open throws with the error code.
SC_HANDLE Manager(DWORD access) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, access);
  if (!m) Fail("open the service manager", GetLastError());
  return m;
}

// The manager is opened with connect rights only and closed when this returns; the service handle
// goes to the caller. A missing service gives "NAME: no such service (1060)".
SC_HANDLE Service(const std::string& name, DWORD access) {
  Handle manager(Manager(SC_MANAGER_CONNECT));
  SC_HANDLE s = OpenServiceW(manager.Get(), Wide(name).c_str(), access);
  if (!s) Fail(name, GetLastError());
  return s;
}

// Needs SERVICE_QUERY_STATUS on `s`; `name` only labels the error message.
SERVICE_STATUS_PROCESS Status(SC_HANDLE s, const std::string& name) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed))
    Fail(name, GetLastError());
  return status;
}

// Takes a SERVICE_STATUS so Send can pass the control's reply and Query its
// SERVICE_STATUS_PROCESS, whose leading fields share that layout. Accepted controls are joined by
// spaces, e.g. "STOP PAUSE_CONTINUE SHUTDOWN SESSIONCHANGE".
void PrintStatus(const SERVICE_STATUS& s) {
  std::string accepts;
  for (const auto& a : kAccepts)
    if (s.dwControlsAccepted & a.value) accepts += (accepts.empty() ? "" : " ") + std::string(a.name);
  std::printf("STATE: %u %s\nACCEPTS: %s\nWIN32_EXIT_CODE: %u\nSERVICE_EXIT_CODE: %u\nCHECKPOINT: %u\nWAIT_HINT: %u\n",
              s.dwCurrentState, NameOf(kStates, s.dwCurrentState), accepts.c_str(), s.dwWin32ExitCode,
              s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
}

// Waits while the service's state is `state`; returns the state it left for.
DWORD WaitWhile(SC_HANDLE s, const std::string& name, DWORD state) {
  // Polls every 20 ms; on timeout it returns a state still equal to `state`, so Start sees
  // START_PENDING and exits 1.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const DWORD now = Status(s, name).dwCurrentState;
    // The state is read before the deadline is checked, so at least one read is made and the value
    // returned is always the latest.
    if (now != state || std::chrono::steady_clock::now() > deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Create(const std::vector<std::string>& args) {
  // NAME and COMMAND-LINE are args[0] and args[1]; options start at index 2.
  if (args.size() < 2) throw Failure{"create needs NAME and COMMAND-LINE"};
  Settings settings =
      ParseOptions(args, 2, {"--display", "--start", "--depend", "--account", "--description"});
  std::wstring& display = settings.display;
  const std::wstring& account = settings.account;
  std::wstring& description = settings.description;
  std::wstring& depends = settings.depends;
  const DWORD start = settings.start;
  // Ends the dependency list with a second L'\0'; with no --depend it becomes a lone L'\0', an
  // empty list.
  depends.push_back(L'\0');
  // Creating needs SC_MANAGER_CREATE_SERVICE; the test sees it refused to another user as "access
  // denied (5)".
  Handle manager(Manager(SC_MANAGER_CREATE_SERVICE));
  // Empty display or account is passed as null so the service manager applies its defaults; the
  // type is always its own process and the error control normal.
  Handle s(CreateServiceW(manager.Get(), Wide(args[0]).c_str(), display.empty() ? nullptr : display.c_str(),
                          SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                          Wide(args[1]).c_str(), nullptr, nullptr, depends.c_str(),
                          account.empty() ? nullptr : account.c_str(), nullptr));
  if (!s.Get()) Fail("create " + args[0], GetLastError());
  // Set after creation, since CreateServiceW takes no description; if this step fails the error is
  // reported but the service already exists.
  if (!description.empty()) {
    SERVICE_DESCRIPTIONW info{description.data()};
    if (!ChangeServiceConfig2W(s.Get(), SERVICE_CONFIG_DESCRIPTION, &info)) Fail("description", GetLastError());
  }
  return 0;
}

int Start(const std::vector<std::string>& args) {
  if (args.empty()) throw Failure{"start needs NAME"};
  // Start rights plus status query, since WaitWhile polls the state.
  Handle s(Service(args[0], SERVICE_START | SERVICE_QUERY_STATUS));
  std::vector<std::wstring> text;
  // Words after NAME become the service's arguments; argv points into `text`, which must outlive
  // the call.
  for (std::size_t i = 1; i < args.size(); ++i) text.push_back(Wide(args[i]));
  std::vector<LPCWSTR> argv;
  for (const auto& t : text) argv.push_back(t.c_str());
  // With no extra arguments a null array and a count of 0 are passed.
  if (!StartServiceW(s.Get(), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()))
    Fail("start " + args[0], GetLastError());
  const DWORD state = WaitWhile(s.Get(), args[0], SERVICE_START_PENDING);
  std::printf("STATE: %u %s\n", state, NameOf(kStates, state));
  // Exit 0 only when the service reached RUNNING; a service that stopped during start, or is still
  // starting after kWait, gives 1.
  return state == SERVICE_RUNNING ? 0 : 1;
}

int Stop(const std::vector<std::string>& args) {
  if (args.empty()) throw Failure{"stop needs NAME"};
  // The name is args[0]; options come from index 1, and only --nowait is allowed.
  const bool wait = ParseOptions(args, 1, {"--nowait"}).wait;
  Handle s(Service(args[0], SERVICE_STOP | SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!ControlService(s.Get(), SERVICE_CONTROL_STOP, &status)) Fail("stop " + args[0], GetLastError());
  // Without waiting, the state printed is the one in the control's reply.
  DWORD state = status.dwCurrentState;
  if (wait) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Polls every 20 ms until STOPPED or the deadline; the first read happens before any sleep.
    while ((state = Status(s.Get(), args[0]).dwCurrentState) != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("STATE: %u %s\n", state, NameOf(kStates, state));
  // With --nowait the exit status is 0 once the control was accepted, whatever the state.
  return !wait || state == SERVICE_STOPPED ? 0 : 1;
}

int Query(const std::vector<std::string>& args) {
  if (args.empty()) throw Failure{"query needs NAME"};
  // Opening first makes a missing or denied service fail with the manager's error before the
  // record is read.
  Handle s(Service(args[0], SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  // Names, image, account, dependencies and description come from the stored record; state and PID
  // come from the live status.
  const auto record = fvp::ReadServiceRecord(Wide(args[0]));
  // A record that is gone after the open is reported as no such service.
  if (!record) Fail(args[0], ERROR_SERVICE_DOES_NOT_EXIST);
  const SERVICE_STATUS_PROCESS status = Status(s.Get(), args[0]);
  std::printf("SERVICE_NAME: %s\nDISPLAY_NAME: %s\n", Narrow(record->name).c_str(),
              Narrow(record->displayName).c_str());
  PrintStatus(reinterpret_cast<const SERVICE_STATUS&>(status));
  std::string depends;
  // Dependencies joined by spaces, e.g. "RPCSS".
  for (const auto& d : record->dependencies) depends += (depends.empty() ? "" : " ") + Narrow(d);
  // The MARKED_FOR_DELETE line appears only when the record is flagged.
  std::printf("PID: %u\nSTART_TYPE: %u\nIMAGE_PATH: %s\nACCOUNT: %s\nDEPENDENCIES: %s\nDESCRIPTION: %s\n%s",
              status.dwProcessId, record->startType, Narrow(record->imagePath).c_str(),
              Narrow(record->objectName).c_str(), depends.c_str(), Narrow(record->description).c_str(),
              record->markedForDelete ? "MARKED_FOR_DELETE\n" : "");
  return 0;
}

int Delete(const std::vector<std::string>& args) {
  if (args.empty()) throw Failure{"delete needs NAME"};
  // Only the DELETE right is asked for.
  Handle s(Service(args[0], DELETE));
  if (!DeleteService(s.Get())) Fail("delete " + args[0], GetLastError());
  return 0;
}

// Sends a control and prints the status after it.
int Send(const std::string& name, DWORD control, DWORD eventType, const void* data, DWORD size,
         const std::wstring& path) {
  // The right follows the control: stop needs SERVICE_STOP, interrogate SERVICE_INTERROGATE,
  // pause, continue and controls 6 to 10 SERVICE_PAUSE_CONTINUE; all else, including shutdown,
  // device and session events and user controls 128 to 255, asks for SERVICE_USER_DEFINED_CONTROL.
  // Example: netbindadd is 7, so SERVICE_PAUSE_CONTINUE.
  DWORD right = SERVICE_USER_DEFINED_CONTROL;
  if (control == SERVICE_CONTROL_STOP) right = SERVICE_STOP;
  else if (control == SERVICE_CONTROL_INTERROGATE) right = SERVICE_INTERROGATE;
  else if ((control >= SERVICE_CONTROL_PAUSE && control <= SERVICE_CONTROL_CONTINUE) ||
           (control >= SERVICE_CONTROL_PARAMCHANGE && control <= SERVICE_CONTROL_NETBINDDISABLE))
    right = SERVICE_PAUSE_CONTINUE;
  Handle s(Service(name, right | SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  // Returns an error code, which is reported with the control number, e.g. "control 7 to Scan: the
  // service does not accept this control (1052)".
  const DWORD result = fvp::SendServiceControl(s.Get(), control, eventType, data, size, path, &status);
  if (result != ERROR_SUCCESS) Fail("control " + std::to_string(control) + " to " + name, result);
  // Prints the status from the control's reply.
  PrintStatus(status);
  return 0;
}

int Control(const std::vector<std::string>& args) {
  if (args.size() != 2) throw Failure{"control needs NAME and CONTROL"};
  // A name or any number; 200 is sent as is, as a user control.
  const DWORD control = Parse(kControls, args[1], "control");
  // Refused by number too, e.g. "control Scan 11".
  if (control == SERVICE_CONTROL_DEVICEEVENT || control == SERVICE_CONTROL_SESSIONCHANGE)
    throw Failure{"use \"device\" or \"session\" for that control"};
  return Send(args[0], control, 0, nullptr, 0, {});
}

int Session(const std::vector<std::string>& args) {
  if (args.size() != 3) throw Failure{"session needs NAME, EVENT and SESSION"};
  const DWORD event = Parse(kSessionEvents, args[1], "session event");
  // The session id is a plain number; anything Number refuses gives "bad session id".
  const auto id = Number(args[2]);
  if (!id) throw Failure{"bad session id \"" + args[2] + "\""};
  // Size first, then the id; the whole struct is the event data, which the test's service logs as
  // "size 8".
  WTSSESSION_NOTIFICATION notification{sizeof notification, *id};
  return Send(args[0], SERVICE_CONTROL_SESSIONCHANGE, event, &notification, sizeof notification, {});
}

int Device(const std::vector<std::string>& args) {
  if (args.size() != 3) throw Failure{"device needs NAME, EVENT and DEVICE-PATH"};
  const DWORD event = Parse(kDeviceEvents, args[1], "device event");
  // No data buffer; the device path goes separately as a wide string.
  return Send(args[0], SERVICE_CONTROL_DEVICEEVENT, event, nullptr, 0, Wide(args[2]));
}

int List() {
  // Enumerate right only; each listed service is then opened for status on its own.
  Handle manager(Manager(SC_MANAGER_ENUMERATE_SERVICE));
  for (const auto& record : fvp::ListServices()) {
    Handle s(OpenServiceW(manager.Get(), record.name.c_str(), SERVICE_QUERY_STATUS));
    // A service that cannot be opened shows state 0, which NameOf prints as "?"; a failing status
    // query on an open one still throws.
    const DWORD state = s.Get() ? Status(s.Get(), Narrow(record.name)).dwCurrentState : 0;
    // Tab-separated name, state and display name, e.g. "Scan\tRUNNING\tScan service".
    std::printf("%s\t%s\t%s\n", Narrow(record.name).c_str(), NameOf(kStates, state),
                Narrow(record.displayName).c_str());
  }
  return 0;
}

int Events(const std::vector<std::string>& args) {
  if (args.size() != 1) throw Failure{"events needs SOURCE"};
  // A source exists once it has logged: its file.
  const std::string file = fvp::EventLogPath(Wide(args[0]));
  // An empty source is refused before the file is looked up.
  if (args[0].empty() || ::access(file.c_str(), F_OK) != 0)
    throw Failure{"no event source \"" + args[0] + "\": nothing was ever logged under that name"};
  for (const auto& e : fvp::ReadEventLog(Wide(args[0]))) {
    std::string strings;
    // Insertion strings are joined with " | ".
    for (const auto& s : e.strings) strings += (strings.empty() ? "" : " | ") + Narrow(s);
    // Time, type name, category, event id and strings, e.g. "... Information 0 1 main Scan alpha
    // on other".
    std::printf("%s %s %u %u %s\n", e.time.c_str(), NameOf(kEventTypes, e.type), e.category, e.eventId,
                strings.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a command the usage goes to standard error with status 2.
  if (argc < 2) {
    std::fputs(Usage().c_str(), stderr);
    return 2;
  }
  // Parses with no options only to notice a request for help; a refusal here is ignored and the
  // command word decides.
  const Outcome outcome = Fvsvc({}).Parse(argc, argv);
  // argv[1] is the command; args holds the words after it.
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    // "-h" and "help" in place of a command also ask for the usage.
    if (outcome == Outcome::kHelp || command == "-h" || command == "help") throw Help{};
    if (command == "create") return Create(args);
    if (command == "start") return Start(args);
    if (command == "stop") return Stop(args);
    if (command == "query") return Query(args);
    if (command == "delete") return Delete(args);
    if (command == "control") return Control(args);
    if (command == "session") return Session(args);
    if (command == "device") return Device(args);
    if (command == "list") return List();
    if (command == "events") return Events(args);
    // An unknown command, including an option such as "--bogus" in its place, prints the usage to
    // standard error with status 2.
    std::fputs(Usage().c_str(), stderr);
    return 2;
  } catch (const Help&) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "fvsvc: %s\n", f.message.c_str());
    return 1;
  }
}
