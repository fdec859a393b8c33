// Certificate fingerprints: the SHA-256 pin a user gives, and the form in which one is shown.
#pragma once

#include <optional>
#include <string>

namespace capsiphon::tls {

// The bytes of a SHA-256 digest.
inline constexpr std::size_t pin_size = 32;

// The 32 bytes of a pin written as 64 hex digits in either case, either run together
// or as 32 pairs separated by single colons. White space around it is no part of it (a
// fingerprint copied from a message picks it up). Empty for anything else (no spaces
// inside, no other separators, no prefix).
std::optional<std::string> parse_pin(const std::string& text);

// A digest in the form shown to users: upper-case hex pairs joined by colons
// ("AB:CD:..."); empty for no bytes.
std::string fingerprint_text(const std::string& digest);

// How a front end takes a pin, for the advice of not_trusted_message: the console
// program's option --pin, or the extcap dialog's field "Certificate pin".
enum class pin_request { option, field };

// The reasons for a run that stops at the router's certificate, without an "error - "
// in front. `fingerprint` and `pin` are digests; `reason` is the verifier's text. The
// advice for a field ends with the fingerprint, so that it can be selected to the end.
std::string not_trusted_message(const std::string& reason, const std::string& fingerprint,
                                pin_request ask = pin_request::option);
std::string pin_mismatch_message(const std::string& fingerprint, const std::string& pin);

}  // namespace capsiphon::tls
