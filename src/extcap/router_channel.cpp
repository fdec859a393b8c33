// The session's way to the router for the extcap: one connection per request, and quiet.
#include "extcap/router_channel.h"

#include "core/text_codec.h"
#include "platform/net.h"

namespace capsiphon::extcap {
namespace {

// The words fill the "cannot send the ... request" message in send(); the empty string after the
// switch covers a value outside the three stages.
const char* request_name(session::stage at) {
  switch (at) {
    case session::stage::challenge:
      return "challenge";
    case session::stage::login:
      return "login";
    case session::stage::capture:
      return "capture";
  }
  return "";
}

// rfind with position 0 tests the start of the text only, so a request that merely contains this
// path further on does not count.
bool is_login_request(const std::string& request) {
  return request.rfind("GET /login_sid.lua?username=", 0) == 0;
}

}  // namespace

router_channel::router_channel(session::endpoint router, std::string shown, std::string user)
    : router_(std::move(router)), shown_(std::move(shown)), user_(std::move(user)) {}

std::unique_ptr<session::connection> router_channel::send(session::stage at,
                                                          const std::string& request) {
  std::string outgoing = request;
  // Other requests may go out at the login stage (the logout): only the login itself
  // gets the user name, and only its reply is kept.
  const bool login = at == session::stage::login && is_login_request(request);
  // The library's login cannot take a user name yet: it asks with an empty one, and
  // the name goes in here. Remove once session::login takes the user itself.
  if (login) {
    // A name given to the constructor wins. Otherwise the name comes from the recorded challenge
    // reply, so the challenge must have been sent and its reply read through before the login goes
    // out. With neither, the request leaves unchanged.
    user_sent_ = user_.empty() ? marked_user(challenge_reply_) : user_;
    if (!user_sent_.empty()) outgoing = with_user(request, user_sent_);
  }

  net::open_failure why = net::open_failure::none;
  const SOCKET s = net::open(router_.host, router_.port, why);
  if (s == INVALID_SOCKET) {
    // The system's error text is fetched before the messages are built, so that no later call can
    // replace it.
    const std::string system = net::last_error();
    switch (why) {
      case net::open_failure::unresolved:
        failure_ =
            "cannot reach the router: " + router_.host + " does not resolve (" + system + ")";
        break;
      case net::open_failure::socket_refused:
        failure_ = "cannot open a socket for the router at " + shown_ + ": " + system;
        break;
      default:
        failure_ = "cannot reach the router at " + shown_ + ": " + system;
        break;
    }
    return nullptr;
  }
  auto connection = std::make_unique<net::tcp_connection>(s);
  if (!net::send_all(s, outgoing.data(), outgoing.size())) {
    failure_ = std::string("cannot send the ") + request_name(at) + " request to the router at " +
               shown_ + ": " + net::last_error();
    return nullptr;
  }
  switch (at) {
    case session::stage::challenge:
      // Clearing keeps a second challenge from being appended to the first. The returned
      // connection writes into this member by reference, so the channel must outlive it.
      challenge_reply_.clear();
      return std::make_unique<recording_connection>(std::move(connection), challenge_reply_);
    case session::stage::login:
      // A logout gets the plain connection and leaves the login's recorded reply as it was.
      if (!login) break;
      login_reply_.clear();
      return std::make_unique<recording_connection>(std::move(connection), login_reply_);
    case session::stage::capture:
      break;
  }
  return connection;
}

// The reference is to a member: its text grows while the reply is being read and is emptied by the
// next request of that kind. The capture stage yields an empty string.
const std::string& router_channel::reply(session::stage at) const {
  switch (at) {
    case session::stage::challenge:
      return challenge_reply_;
    case session::stage::login:
      return login_reply_;
    case session::stage::capture:
      break;
  }
  return no_reply_;
}

long recording_connection::receive(char* buffer, std::size_t size, int timeout_ms) {
  const long got = inner_->receive(buffer, size, timeout_ms);
  // Zero and negative results carry no bytes; they pass to the caller unrecorded.
  if (got > 0) record_.append(buffer, static_cast<std::size_t>(got));
  return got;
}

// From `<User last="1">anna</User>` it skips the 15 characters of the mark and takes the text up
// to the next '<': "anna".
std::string marked_user(const std::string& challenge_reply) {
  static const std::string marked = "<User last=\"1\">";
  const std::size_t at = challenge_reply.find(marked);
  if (at == std::string::npos) return "";
  const std::size_t from = at + marked.size();
  const std::size_t end = challenge_reply.find('<', from);
  // A reply cut off inside the name yields no user rather than part of one.
  if (end == std::string::npos) return "";
  return challenge_reply.substr(from, end - from);
}

std::string with_user(const std::string& login_request, const std::string& user) {
  static const std::string empty_user = "?username=&";
  const std::size_t at = login_request.find(empty_user);
  // A request that already names a user does not match and is returned as it came.
  if (at == std::string::npos) return login_request;
  std::string out = login_request;
  // The match includes the '&', so it is put back: for "anna", `?username=&` becomes
  // `?username=anna&`. Encoding keeps a '&' within the name from starting a new parameter.
  out.replace(at, empty_user.size(), "?username=" + urlEncode(user) + "&");
  return out;
}

}  // namespace capsiphon::extcap
