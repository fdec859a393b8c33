// Certificate fingerprints: the SHA-256 pin a user gives, and the form in which one is shown.
#include "core/fingerprint.h"

namespace capsiphon::tls {
namespace {

// The -1 lies outside 0 to 15, so parse_pin can reject a bad digit by its sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> parse_pin(const std::string& given) {
  constexpr char space[] = " \t\r\n\f\v";
  const std::size_t first = given.find_first_not_of(space);
  // A pin of white space alone becomes empty text, which the length test below turns away.
  const std::string text = first == std::string::npos
                               ? ""
                               : given.substr(first, given.find_last_not_of(space) + 1 - first);
  // The length alone picks the form: 32 pairs and 31 colons make 95 characters, digits run
  // together 64. It also keeps every index in the loop inside the text.
  const bool colons = text.size() == 3 * pin_size - 1;
  if (!colons && text.size() != 2 * pin_size) return std::nullopt;
  const std::size_t stride = colons ? 3 : 2;
  std::string digest;
  for (std::size_t i = 0; i < pin_size; ++i) {
    const std::size_t at = i * stride;
    // With colons, pair 1 starts at 3, so its separator is at 2; pair 0 has none before it.
    if (colons && i > 0 && text[at - 1] != ':') return std::nullopt;
    const int high = hex_value(text[at]);
    const int low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "aB" gives 10 * 16 + 11 = 171, one raw byte of the digest.
    digest += static_cast<char>(high * 16 + low);
  }
  return digest;
}

std::string fingerprint_text(const std::string& digest) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // The bytes are taken as unsigned because a plain char may be signed: 0xAB would then be
  // negative and index before the digits.
  for (unsigned char byte : digest) {
    if (!text.empty()) text += ':';
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::string not_trusted_message(const std::string& reason, const std::string& fingerprint,
                                pin_request ask) {
  const std::string shown = fingerprint_text(fingerprint);
  if (ask == pin_request::field)
    return "the router's certificate is not trusted (" + reason +
           "); if it is your router's, enter its SHA-256 fingerprint as the Certificate pin: " +
           shown;
  // parse_pin takes the colon form, so what follows --pin can be given back as it stands.
  return "the router's certificate is not trusted (" + reason + "); its SHA-256 fingerprint is " +
         shown + ": if that is your router's, run again with --pin " + shown;
}

std::string pin_mismatch_message(const std::string& fingerprint, const std::string& pin) {
  // Both digests go through the same formatting, so they compare character by character however
  // the pin was typed.
  return "the router's certificate does not match the pin: its SHA-256 fingerprint is " +
         fingerprint_text(fingerprint) + ", the pin is " + fingerprint_text(pin);
}

}  // namespace capsiphon::tls
