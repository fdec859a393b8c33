// What the router remembers between requests: challenges handed out, the login block, the session.
#include "router_state.h"

#include <algorithm>
#include <cstdio>

namespace router_sim {
namespace {

// Keeps block deadlines far inside the clock's range however often a block doubles.
constexpr uint64_t kLongestBlock = uint64_t{1} << 30;

}  // namespace

RouterState::RouterState(const Options& options, Clock::time_point start)
    : options_(options), random_(std::random_device{}()), open_{options.sid} {
  fixed_md5_ = {ChallengeKind::md5, kDefaultChallenge};
  fixed_pbkdf2_ = {ChallengeKind::pbkdf2, pbkdf2_challenge_text(options.pbkdf2)};
  if (options.challenge) {
    // The given text replaces the challenge of the scheme's own kind.
    (options.scheme == "pbkdf2" ? fixed_pbkdf2_ : fixed_md5_).text = *options.challenge;
  }
  if (options.fresh_challenge) hand_out(kind_for(true));
  blocked_until_ = start + std::chrono::seconds(std::min(options.initial_block, kLongestBlock));
  last_block_ = std::min(options.initial_block, kLongestBlock);
}

SessionInfo RouterState::challenge(bool version2, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  SessionInfo info;
  info.sid = kNoSession;
  info.challenge = hand_out(kind_for(version2));
  info.block_time = block_left(now);
  info.users = options_.users;
  return info;
}

SessionInfo RouterState::login(const std::string& username, const std::string& response,
                               bool version2, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool granted = block_left(now) == 0 && user_accepted(options_.username, username) &&
                 answers_challenge(response);
  SessionInfo info;
  if (granted) {
    last_block_ = 0;
    info.sid = options_.sid;
    if (options_.fresh_sid && logins_ > 0 && info.sid.size() >= 4) {
      char count[8];
      std::snprintf(count, sizeof count, "%04x", logins_ & 0xffff);
      info.sid = info.sid.substr(0, info.sid.size() - 4) + count;
    }
    ++logins_;
    open_.insert(info.sid);
  } else {
    refused(now);
    info.sid = kNoSession;
  }
  // Whatever the outcome, the challenge this login answered is used up.
  info.challenge = hand_out(kind_for(version2));
  info.block_time = block_left(now);
  return info;
}

SessionInfo RouterState::logout(const std::string& sid, bool version2, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(sid);
  SessionInfo info;
  info.sid = kNoSession;
  info.challenge = hand_out(kind_for(version2));
  info.block_time = block_left(now);
  return info;
}

bool RouterState::session_open(const std::string& sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.count(sid) > 0;
}

// Old firmware ignores version=2, and newer firmware still serves MD5 to clients that
// do not ask for more.
ChallengeKind RouterState::kind_for(bool version2) const {
  return version2 && options_.scheme == "pbkdf2" ? ChallengeKind::pbkdf2 : ChallengeKind::md5;
}

std::string RouterState::hand_out(ChallengeKind kind) {
  if (!options_.fresh_challenge)
    return (kind == ChallengeKind::md5 ? fixed_md5_ : fixed_pbkdf2_).text;
  current_.kind = kind;
  if (kind == ChallengeKind::md5) {
    current_.text = random_hex(8);
  } else {
    Pbkdf2Parameters parameters = options_.pbkdf2;
    parameters.salt1 = random_hex(parameters.salt1.size());
    parameters.salt2 = random_hex(parameters.salt2.size());
    current_.text = pbkdf2_challenge_text(parameters);
  }
  return current_.text;
}

bool RouterState::answers_challenge(const std::string& response) const {
  if (options_.fresh_challenge) return response == expected_response(current_, options_.password);
  if (response == expected_response(fixed_md5_, options_.password)) return true;
  return options_.scheme == "pbkdf2" &&
         response == expected_response(fixed_pbkdf2_, options_.password);
}

std::string RouterState::random_hex(size_t digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < digits; ++i) out += kHex[random_() & 0x0f];
  return out;
}

uint64_t RouterState::block_left(Clock::time_point now) const {
  if (now >= blocked_until_) return 0;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(blocked_until_ - now).count();
  return (static_cast<uint64_t>(left) + 999999999) / 1000000000;
}

// A refusal starts a block of --block-time seconds, or twice the last one; with
// --block-time 0 refusals never block, and only an initial block is ever in force.
void RouterState::refused(Clock::time_point now) {
  if (options_.block_time == 0) return;
  uint64_t length = last_block_ > 0 ? std::min(last_block_ * 2, kLongestBlock)
                                    : std::min(options_.block_time, kLongestBlock);
  last_block_ = length;
  blocked_until_ = now + std::chrono::seconds(length);
}

void RouterState::forget_sessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.clear();
}

}  // namespace router_sim
