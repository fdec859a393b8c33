// The relay's one wait: the capture connection, the sink's reader and the interrupt together.
#pragma once

#include <memory>
#include <vector>

#include "core/relay.h"

namespace capsiphon::platform {

// The wait over the source's and the sink's descriptors and the interrupt: one poll on
// POSIX. Where an end has no descriptor (-1), or the system cannot watch both, each
// end's own wait is used instead (relay::separate_waits).
std::unique_ptr<relay::waiter> waiter_for(relay::source& from, relay::sink& to);

// The wait of several captures (several::wait_function): one poll over every capture
// connection, the sink and the interrupt on POSIX. On Windows, where sockets and pipe
// writes have no common wait: the end of the write under way when room is wanted, else
// a short sleep after which the caller tries every connection.
relay::io_result wait_several(const std::vector<relay::source*>& sources, relay::sink* sink,
                              bool room, int timeout_ms);

}  // namespace capsiphon::platform
