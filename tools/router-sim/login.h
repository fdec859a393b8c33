// Login at /login_sid.lua: the challenge/response schemes and the SessionInfo replies.
#pragma once

#include <memory>
#include <string>

namespace router_sim {

// One way of proving the password. The router announces a challenge and accepts a
// response computed from it. A PBKDF2 scheme (challenge "2$iter1$salt1$iter2$salt2",
// offered when the challenge request carries version=2) fits in as a second
// implementation chosen by make_login_scheme.
class LoginScheme {
 public:
  virtual ~LoginScheme() = default;
  // The text that goes into <Challenge>.
  virtual std::string challenge() const = 0;
  // Whether `response` (already percent-decoded) proves the password.
  virtual bool accepts(const std::string& response) const = 0;
};

// Returns nullptr when `name` is not a scheme this simulator knows.
std::unique_ptr<LoginScheme> make_login_scheme(const std::string& name,
                                               const std::string& challenge,
                                               const std::string& password);

// UTF-8 to UTF-16LE without byte-order mark or terminator; malformed input becomes U+FFFD.
std::string utf8_to_utf16le(const std::string& utf8);

// The MD5 scheme's expected answer: challenge "-" md5_hex(UTF-16LE(challenge "-" password)).
std::string md5_response(const std::string& challenge, const std::string& password);

// Whether a login under `given` may proceed. An empty `configured` name lets in everyone,
// which is what the MD5-era router does; a <Users> list would be built from the same setting.
bool user_accepted(const std::string& configured, const std::string& given);

// The body of a /login_sid.lua reply. The all-zero SID means "not logged in".
std::string session_info_xml(const std::string& sid, const std::string& challenge);

// A well-formed reply that carries neither <SID> nor <Challenge>, as a busy router may send.
std::string session_info_without_tags();

constexpr const char* kNoSession = "0000000000000000";

}  // namespace router_sim
