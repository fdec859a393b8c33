// Login at /login_sid.lua: the challenge/response schemes and the SessionInfo replies.
#include "login.h"

#include <climits>
#include <cstdint>

#include "hex.h"
#include "md5.h"
#include "pbkdf2.h"

namespace router_sim {
namespace {

// Proves a password for either challenge scheme and builds the XML replies that carry session id,
// challenge and block time. expected_response chooses the scheme: an MD5 challenge goes through
// utf8_to_utf16le, which decodes with next_code_point and writes each 16-bit unit low byte first
// with append_unit, while a PBKDF2 challenge must first pass parse_pbkdf2_challenge. Functions
// here keep no state between calls; everything they need comes in as arguments.
void append_unit(std::string& out, uint32_t unit) {
  out += static_cast<char>(unit & 0xff);
  out += static_cast<char>(unit >> 8);
}

// Decodes one code point starting at `i` and advances `i`; returns 0xFFFD for malformed input.
uint32_t next_code_point(const std::string& s, size_t& i) {
  // char may be signed, so bytes from 0x80 have to become unsigned before they are compared or
  // shifted.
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
    // A stray continuation byte or a lead from 0xF8 up uses up just itself, so decoding goes on at
    // the very next byte.
    return 0xfffd;
  }
  for (int k = 0; k < extra; ++k) {
    // The offending byte is not consumed: E2 41 gives U+FFFD and then 'A'. The lead is already
    // behind `i`, so the caller's loop still moves forward.
    if (i >= s.size() || (byte(i) & 0xc0) != 0x80) return 0xfffd;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i++) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < minimum || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0xfffd;
  return cp;
}

}  // namespace

std::optional<std::string> expected_response(const Challenge& challenge,
                                             const std::string& password) {
  if (challenge.kind == ChallengeKind::md5) return md5_response(challenge.text, password);
  auto parameters = parse_pbkdf2_challenge(challenge.text);
  if (!parameters) return std::nullopt;
  return pbkdf2_response(*parameters, password);
}

std::string utf8_to_utf16le(const std::string& utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp = next_code_point(utf8, i);
    // Code points beyond 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
    // ten bits 0x3D give D83D, its lower ten 0x200 give DE00, written as 3D D8 00 DE.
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
  // Only the hashed text is converted to UTF-16LE; the challenge in front of the dash goes back
  // byte for byte.
  return challenge + "-" + md5_hex(utf8_to_utf16le(challenge + "-" + password));
}

std::string pbkdf2_challenge_text(const Pbkdf2Parameters& parameters) {
  return "2$" + std::to_string(parameters.iterations1) + "$" + parameters.salt1 + "$" +
         std::to_string(parameters.iterations2) + "$" + parameters.salt2;
}

std::optional<Pbkdf2Parameters> parse_pbkdf2_challenge(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t dollar = text.find('$', start);
    // For the last field `dollar` is npos, and substr clamps the huge count to the end of the
    // text. A trailing '$' therefore adds an empty sixth field, which the count check refuses.
    fields.push_back(text.substr(start, dollar - start));
    if (dollar == std::string::npos) break;
    start = dollar + 1;
  }
  if (fields.size() != 5 || fields[0] != "2") return std::nullopt;
  auto iterations = [](const std::string& field, uint32_t& out) {
    // The checks come before stoull because it would accept signs and leading spaces and throw on
    // overflow. Ten digits are at most 9999999999, which fits its 64 bits.
    if (field.empty() || field.size() > 10 ||
        field.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    unsigned long long value = std::stoull(field);
    if (value == 0 || value > INT_MAX) return false;
    out = static_cast<uint32_t>(value);
    return true;
  };
  Pbkdf2Parameters parameters;
  if (!iterations(fields[1], parameters.iterations1) ||
      !iterations(fields[3], parameters.iterations2) || !from_hex(fields[2]) ||
      !from_hex(fields[4])) {
    return std::nullopt;
  }
  // The salts stay hex text in their given letter case, since the response has to repeat salt2
  // exactly.
  parameters.salt1 = fields[2];
  parameters.salt2 = fields[4];
  return parameters;
}

std::string pbkdf2_response(const Pbkdf2Parameters& parameters, const std::string& password) {
  // The salts are hashed as the bytes their hex stands for, not as text.
  std::string hash1 =
      pbkdf2_sha256(password, from_hex(parameters.salt1).value_or(""), parameters.iterations1);
  // The second round takes the raw bytes of hash1 as its password, not their hex form.
  std::string hash2 =
      pbkdf2_sha256(hash1, from_hex(parameters.salt2).value_or(""), parameters.iterations2);
  return parameters.salt2 + "$" + to_hex(hash2);
}

bool user_accepted(const std::string& configured, const std::string& given) {
  return configured.empty() || configured == given;
}

std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string session_info_xml(const SessionInfo& info) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><SessionInfo><SID>" + info.sid +
                    "</SID><Challenge>" + info.challenge + "</Challenge><BlockTime>" +
                    std::to_string(info.block_time) + "</BlockTime><Rights></Rights>";
  // An absent list leaves out <Users> altogether, while a present but empty one still yields
  // <Users></Users>.
  if (info.users) {
    xml += "<Users>";
    for (const UserName& user : *info.users) {
      xml += user.last ? "<User last=\"1\">" : "<User>";
      xml += xml_escape(user.name) + "</User>";
    }
    xml += "</Users>";
  }
  return xml + "</SessionInfo>";
}

std::string session_info_without_tags() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><SessionInfo><Error>busy</Error></SessionInfo>";
}

}  // namespace router_sim
