// Login at /login_sid.lua: the challenge/response schemes and the SessionInfo replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace router_sim {

// MD5 challenges are short texts of any form; PBKDF2 ones read "2$iter1$salt1$iter2$salt2".
enum class ChallengeKind { md5, pbkdf2 };

struct Challenge {
  ChallengeKind kind = ChallengeKind::md5;
  std::string text;
};

// The one response that proves `password` for `challenge`, or nullopt when nothing can
// (a PBKDF2 challenge that does not parse, as tests hand out on purpose).
std::optional<std::string> expected_response(const Challenge& challenge,
                                             const std::string& password);

// UTF-8 to UTF-16LE without byte-order mark or terminator; malformed input becomes U+FFFD.
std::string utf8_to_utf16le(const std::string& utf8);

// The MD5 scheme's expected answer: challenge "-" md5_hex(UTF-16LE(challenge "-" password)).
std::string md5_response(const std::string& challenge, const std::string& password);

std::string pbkdf2_challenge_text(const Pbkdf2Parameters& parameters);

// Strict: exactly five '$'-separated fields, "2", decimal iteration counts from 1 up to
// what libcrypto takes, and even-length hex salts.
std::optional<Pbkdf2Parameters> parse_pbkdf2_challenge(const std::string& text);

// salt2 "$" hex(PBKDF2(PBKDF2(password, unhex(salt1), iter1), unhex(salt2), iter2)).
std::string pbkdf2_response(const Pbkdf2Parameters& parameters, const std::string& password);

// Whether a login under `given` may proceed. An empty `configured` name lets in everyone,
// which is what the MD5-era router does.
bool user_accepted(const std::string& configured, const std::string& given);

// What a /login_sid.lua reply tells. The all-zero SID means "not logged in".
struct SessionInfo {
  std::string sid;
  std::string challenge;
  uint64_t block_time = 0;
  std::optional<std::vector<UserName>> users;
};

// SID and challenge go out exactly as given, so tests can send malformed ones; user
// names are XML-escaped.
std::string session_info_xml(const SessionInfo& info);

// A well-formed reply that carries neither <SID> nor <Challenge>, as a busy router may send.
std::string session_info_without_tags();

std::string xml_escape(const std::string& text);

constexpr const char* kNoSession = "0000000000000000";

}  // namespace router_sim
