// What the router remembers between requests: challenges handed out, the login block, the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "login.h"
#include "options.h"

namespace router_sim {

// Shared by all connection threads; every method takes the lock. Time comes in from the
// caller so that the blocking rules can be followed step by step.
class RouterState {
 public:
  using Clock = std::chrono::steady_clock;

  RouterState(const Options& options, Clock::time_point start);

  // A challenge reply. `version2`: the request asked for the newer scheme.
  SessionInfo challenge(bool version2, Clock::time_point now);

  // Decides a login and returns its reply, whose SID is all zeros unless it succeeded.
  SessionInfo login(const std::string& username, const std::string& response, bool version2,
                    Clock::time_point now);

  // Ends the session named by `sid`, if it is the open one.
  SessionInfo logout(const std::string& sid, bool version2, Clock::time_point now);

  // Whether a capture request with this SID is let in.
  bool session_open(const std::string& sid);

  // Every session ends, as when the router restarts.
  void forget_sessions();

 private:
  ChallengeKind kind_for(bool version2) const;
  // The challenge to show now; under --fresh-challenge a new one, which replaces the last.
  std::string hand_out(ChallengeKind kind);
  bool answers_challenge(const std::string& response) const;
  std::string random_hex(size_t digits);
  uint64_t block_left(Clock::time_point now) const;
  void refused(Clock::time_point now);

  const Options& options_;
  std::mutex mutex_;
  std::mt19937_64 random_;
  // Without --fresh-challenge these never change; with it, `current_` is the one
  // challenge whose answer is accepted.
  Challenge fixed_md5_;
  Challenge fixed_pbkdf2_;
  Challenge current_;
  Clock::time_point blocked_until_;
  uint64_t last_block_ = 0;  // Seconds of the block imposed last; the next one is twice that.
  // The sessions open: the fixed one from the start, and with --fresh-sid one per login.
  std::set<std::string> open_;
  unsigned logins_ = 0;
};

}  // namespace router_sim
