// Certificate pins as users write them, and fingerprints as they are shown.
#include "core/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace capsiphon {
namespace {

// The bytes 0x00, 0x11, ... 0xff, 0x0a, 0x1b, ...: every hex digit in both places.
std::string sample_digest() {
  std::string digest;
  for (int i = 0; i < 32; ++i)
    digest += static_cast<char>(i < 16 ? i * 0x11 : (i - 16) * 0x11 + 0x0a);
  return digest;
}

std::string colon_form(const std::string& hex) {
  std::string text;
  for (std::size_t i = 0; i < hex.size(); i += 2) text += (i > 0 ? ":" : "") + hex.substr(i, 2);
  return text;
}

TEST(Fingerprint, TextIsUpperCaseColonPairs) {
  EXPECT_EQ(tls::fingerprint_text(""), "");
  EXPECT_EQ(tls::fingerprint_text(std::string("\x00\xab\x0f\xf0", 4)), "00:AB:0F:F0");
  const std::string shown = tls::fingerprint_text(sample_digest());
  EXPECT_EQ(shown.size(), 95u);
  EXPECT_EQ(shown.substr(0, 12), "00:11:22:33:");
}

TEST(Pin, AcceptedForms) {
  const std::string digest = sample_digest();
  const std::string shown = tls::fingerprint_text(digest);
  std::string hex_upper;
  for (char c : shown)
    if (c != ':') hex_upper += c;
  std::string hex_lower;
  for (char c : hex_upper) hex_lower += static_cast<char>(std::tolower(c));
  std::string mixed = hex_upper;
  for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = hex_lower[i];
  // White space around a pin comes with a fingerprint selected in a message or a dialog.
  for (const std::string& form :
       {shown, hex_upper, hex_lower, mixed, colon_form(hex_lower), colon_form(mixed), " " + shown,
        shown + " \r\n", "\t " + hex_lower + "\n"}) {
    auto pin = tls::parse_pin(form);
    ASSERT_TRUE(pin) << form;
    EXPECT_EQ(*pin, digest) << form;
    EXPECT_EQ(tls::fingerprint_text(*pin), shown) << form;
  }
}

TEST(Pin, RefusedForms) {
  const std::string hex = "00112233445566778899AABBCCDDEEFF0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  const std::string colons = colon_form(hex);
  ASSERT_TRUE(tls::parse_pin(hex));
  ASSERT_TRUE(tls::parse_pin(colons));
  const std::string refused[] = {
      "",
      hex.substr(2),                                 // 31 bytes
      hex + "00",                                    // 33 bytes
      hex.substr(1),                                 // an odd count of digits
      "G" + hex.substr(1),                           // not a hex digit
      hex.substr(0, 63) + "g",                       // ... at the end
      colons.substr(0, 94) + ":",                    // a colon for the last digit
      ":" + colons.substr(1),                        // ... for the first
      colons.substr(0, 2) + "-" + colons.substr(3),  // another separator
      colons.substr(0, 5) + colons.substr(6) + "0",  // a separator missing, a digit more
      "0" + colons.substr(0, 94),                    // pairs shifted against the colons
      " " + hex.substr(1),                           // blanks
      hex.substr(0, 63) + "\n",
      hex.substr(0, 32) + " " + hex.substr(32),  // a blank inside
      colons.substr(0, 47) + " " + colons.substr(48),
      colons + ":",                         // a trailing colon
      "sha256:" + hex,                      // a prefix
      colon_form(hex.substr(0, 62)) + ":",  // 31 pairs and a colon
      std::string(95, ':'),
      std::string(64, '\0'),
  };
  for (const std::string& text : refused) EXPECT_FALSE(tls::parse_pin(text)) << text;
}

TEST(Fingerprint, Messages) {
  const std::string digest = sample_digest();
  const std::string shown = tls::fingerprint_text(digest);
  EXPECT_EQ(tls::not_trusted_message("self-signed certificate", digest),
            "the router's certificate is not trusted (self-signed certificate); its SHA-256 "
            "fingerprint is " +
                shown + ": if that is your router's, run again with --pin " + shown);
  EXPECT_EQ(tls::not_trusted_message("self-signed certificate", digest, tls::pin_request::field),
            "the router's certificate is not trusted (self-signed certificate); if it is your "
            "router's, enter its SHA-256 fingerprint as the Certificate pin: " +
                shown);
  EXPECT_EQ(tls::pin_mismatch_message(digest, std::string(32, '\0')),
            "the router's certificate does not match the pin: its SHA-256 fingerprint is " + shown +
                ", the pin is " + tls::fingerprint_text(std::string(32, '\0')));
}

}  // namespace
}  // namespace capsiphon
