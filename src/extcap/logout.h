// Ending the router session after a capture.
//
// Stands in for session::logout(channel&, sid) until the core library has it; then
// this file goes and capture.cpp calls the library instead.
#pragma once

#include <string>

#include "core/session.h"

namespace capsiphon::extcap {

// Asks the router to end the session `sid` (`GET /login_sid.lua?logout=1&sid=SID`) over
// a connection of its own, and waits a bounded time for the reply so that the router
// has taken the request before the connection goes. Quiet: a failure changes nothing
// for the run, which is over either way.
void logout(session::channel& router, const std::string& sid);

}  // namespace capsiphon::extcap
