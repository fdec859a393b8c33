// The reports of work done beside the run's loop, each kept as a call to be made again on the
// loop's thread, so that the front end hears everything on one thread and in order.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/session.h"

namespace capsiphon::session {

// A reporter that posts each report instead of acting on it: `post` takes the call to
// make on the reporter that the loop gives (the platform keeps them under its lock).
class posted_reporter : public reporter {
 public:
  using report = std::function<void(reporter&)>;
  explicit posted_reporter(std::function<void(report)> post) : post_(std::move(post)) {}

  void sending(stage at, const std::string& shown) override {
    post_([at, shown](reporter& r) { r.sending(at, shown); });
  }
  void sent(stage at) override {
    post_([at](reporter& r) { r.sent(at); });
  }
  void send_failed(stage at, const send_failure& failed) override {
    post_([at, failed](reporter& r) { r.send_failed(at, failed); });
  }
  void challenge(const std::string& value) override {
    post_([value](reporter& r) { r.challenge(value); });
  }
  void user(const std::string& name) override {
    post_([name](reporter& r) { r.user(name); });
  }
  void blocked(unsigned seconds, bool waiting) override {
    post_([seconds, waiting](reporter& r) { r.blocked(seconds, waiting); });
  }
  void response_ready() override {
    post_([](reporter& r) { r.response_ready(); });
  }
  void session_id(const std::string& masked) override {
    post_([masked](reporter& r) { r.session_id(masked); });
  }
  void unexpected_answer(const std::string& reply) override {
    post_([reply](reporter& r) { r.unexpected_answer(reply); });
  }
  void no_answer(unsigned seconds) override {
    post_([seconds](reporter& r) { r.no_answer(seconds); });
  }
  void refused() override {
    post_([](reporter& r) { r.refused(); });
  }
  void password_unusable() override {
    post_([](reporter& r) { r.password_unusable(); });
  }
  void capture_requested() override {
    post_([](reporter& r) { r.capture_requested(); });
  }
  void derivation_failed() override {
    post_([](reporter& r) { r.derivation_failed(); });
  }

 private:
  std::function<void(report)> post_;
};

}  // namespace capsiphon::session
