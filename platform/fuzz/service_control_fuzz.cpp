// A service control request as it arrives on a service's control socket
// from any process that can connect: decoding stays inside the message and
// refuses what is malformed; a request it takes encodes back to a message
// that decodes to the same request (and to one at all when it is the same
// size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "services/services_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fvp::services::DecodeRequest;
  const auto request = DecodeRequest(data, size);
  if (!request) return 0;
  const auto bytes = fvp::services::EncodeRequest(*request);
  // A path that is not UTF-8 may grow past the limit when written again.
  const auto again = DecodeRequest(bytes.data(), bytes.size());
  if (!again && bytes.size() == size) std::abort();
  if (again && again->control != request->control || again->eventType != request->eventType ||
      again->data != request->data || again->devicePath != request->devicePath)
    std::abort();
  fvp::services::AcceptBitFor(request->control);
  return 0;
}
