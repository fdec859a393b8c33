// Login at /login_sid.lua: the challenge/response schemes and the SessionInfo replies.
#include "login.h"

#include <cstdint>

#include "md5.h"

namespace router_sim {
namespace {

class Md5Scheme : public LoginScheme {
 public:
  Md5Scheme(std::string challenge, std::string password)
      : challenge_(std::move(challenge)), expected_(md5_response(challenge_, password)) {}
  std::string challenge() const override { return challenge_; }
  bool accepts(const std::string& response) const override { return response == expected_; }

 private:
  std::string challenge_;
  std::string expected_;
};

void append_unit(std::string& out, uint32_t unit) {
  out += static_cast<char>(unit & 0xff);
  out += static_cast<char>(unit >> 8);
}

// Decodes one code point starting at `i` and advances `i`; returns 0xFFFD for malformed input.
uint32_t next_code_point(const std::string& s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = byte(i++);
  if (lead < 0x80) return lead;
  // Sequence length, the lead byte's payload bits, and the smallest code point that
  // needs this many bytes (anything below is an overlong form).
  int extra = 0;
  uint32_t cp = 0;
  uint32_t minimum = 0;
  if ((lead & 0xe0) == 0xc0) {
    extra = 1;
    cp = lead & 0x1f;
    minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    extra = 2;
    cp = lead & 0x0f;
    minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    extra = 3;
    cp = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0xfffd;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (byte(i) & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (byte(i++) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < minimum || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0xfffd;
  return cp;
}

}  // namespace

std::unique_ptr<LoginScheme> make_login_scheme(const std::string& name,
                                               const std::string& challenge,
                                               const std::string& password) {
  if (name == "md5") return std::make_unique<Md5Scheme>(challenge, password);
  return nullptr;
}

std::string utf8_to_utf16le(const std::string& utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp = next_code_point(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_unit(out, 0xd800 | (cp >> 10));
      append_unit(out, 0xdc00 | (cp & 0x3ff));
    } else {
      append_unit(out, cp);
    }
  }
  return out;
}

std::string md5_response(const std::string& challenge, const std::string& password) {
  return challenge + "-" + md5_hex(utf8_to_utf16le(challenge + "-" + password));
}

bool user_accepted(const std::string& configured, const std::string& given) {
  return configured.empty() || configured == given;
}

std::string session_info_xml(const std::string& sid, const std::string& challenge) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><SessionInfo><SID>" + sid +
         "</SID><Challenge>" + challenge +
         "</Challenge><BlockTime>0</BlockTime><Rights></Rights></SessionInfo>";
}

std::string session_info_without_tags() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><SessionInfo><Error>busy</Error></SessionInfo>";
}

}  // namespace router_sim
