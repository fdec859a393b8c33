// The session's way to the router for the extcap: one connection per request, and quiet.
#pragma once

#include <memory>
#include <string>

#include "core/session.h"
#include "core/session_text.h"

namespace capsiphon::extcap {

// Connects to the router for every request and sends it. Nothing is printed: a failure
// is kept as one line of text, which the capture reports once on standard error.
class router_channel : public session::channel {
 public:
  // `shown` is the address as the user gave it, for messages. `user` is the user name to
  // log in as; empty lets the router's marked user stand.
  router_channel(session::endpoint router, std::string shown, std::string user);

  std::unique_ptr<session::connection> send(session::stage at, const std::string& request) override;

  // Why the latest send failed.
  const std::string& failure() const { return failure_; }
  // The challenge and login replies as they arrived (the capture's is not kept).
  const std::string& reply(session::stage at) const;
  // The user name that the login request carried, when it carried one.
  const std::string& user_sent() const { return user_sent_; }

 private:
  session::endpoint router_;
  std::string shown_;
  std::string user_;
  std::string user_sent_;
  std::string failure_;
  std::string challenge_reply_;
  std::string login_reply_;
  std::string no_reply_;
};

// A connection that also keeps every byte it hands out, in `record`.
class recording_connection : public session::connection {
 public:
  recording_connection(std::unique_ptr<session::connection> inner, std::string& record)
      : inner_(std::move(inner)), record_(record) {}
  long receive(char* buffer, std::size_t size, int timeout_ms) override;
  long wait_readable() override { return inner_->wait_readable(); }
  std::string error() const override { return inner_->error(); }

 private:
  std::unique_ptr<session::connection> inner_;
  std::string& record_;
};

// The user that a challenge reply marks as the last one used (`<User last="1">`), or "".
std::string marked_user(const std::string& challenge_reply);

// Puts `user` into a login request that the session made with an empty user name.
std::string with_user(const std::string& login_request, const std::string& user);

}  // namespace capsiphon::extcap
