// A client process of the test server.
//   remote_test_client identify <file>  activates the class, writes the
//                                        server's pid to <file>, ends
//   remote_test_client activate <file>  writes the HRESULT of getting the
//                                        class object (8 hex digits), ends
//   remote_test_client hold <file>      makes two objects, locks the server,
//                                        writes "ready" to <file> and waits
//                                        to be killed
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/atl.h"
#include "test_remote.h"

namespace {

bool WriteFile(const char* path, const char* text) {
  std::string partial = std::string(path) + ".part";
  FILE* file = std::fopen(partial.c_str(), "w");
  if (!file) return false;
  std::fputs(text, file);
  std::fclose(file);
  return std::rename(partial.c_str(), path) == 0;  // readers see all of it or nothing
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  RegisterTestInterfaces();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  CComPtr<IClassFactory> factory;
  const HRESULT activated = CoGetClassObject(CLSID_TestRemote, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                             reinterpret_cast<void**>(&factory.p));
  if (std::strcmp(argv[1], "activate") == 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(activated));
    return WriteFile(argv[2], text) ? 0 : 6;
  }
  if (FAILED(activated)) return 3;
  CComPtr<ITestRemote> first, second;
  if (FAILED(factory->CreateInstance(nullptr, __uuidof(ITestRemote), reinterpret_cast<void**>(&first.p))))
    return 4;
  if (std::strcmp(argv[1], "identify") == 0) {
    DWORD serverPid = 0, callerPid = 0, callerUid = 0;
    if (FAILED(first->Identify(&serverPid, &callerPid, &callerUid))) return 5;
    return WriteFile(argv[2], std::to_string(serverPid).c_str()) ? 0 : 6;
  }
  if (std::strcmp(argv[1], "hold") == 0) {
    if (FAILED(
            factory->CreateInstance(nullptr, __uuidof(ITestRemote), reinterpret_cast<void**>(&second.p))) ||
        FAILED(factory->LockServer(TRUE)))
      return 4;
    if (!WriteFile(argv[2], "ready")) return 6;
    ::sleep(60);
    return 0;
  }
  return 2;
}
