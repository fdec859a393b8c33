// TLS for a build without a TLS implementation of its platform: every handshake fails,
// saying so, and the run stops before any request is sent.
#include "platform/tls.h"

namespace capsiphon::tls {

handshake_result handshake(SOCKET s, const settings&) {
  closesocket(s);
  handshake_result result;
  result.how = handshake_result::failed;
  result.reason = "HTTPS is not available in this build";
  return result;
}

}  // namespace capsiphon::tls
