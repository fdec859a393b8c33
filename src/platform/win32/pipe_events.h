// The capture pipes' events that the run's one wait watches on Windows.
#pragma once

#include "core/relay.h"
#include "platform/win32/winapi.h"

namespace capsiphon::capture_pipe {
struct pipe_end;
}

namespace capsiphon::win32 {

struct sink_events {
  HANDLE write = nullptr;   // set when the write under way has ended; null when none is
  HANDLE reader = nullptr;  // set when the read that watches the reader has ended; null: none
};

// The events of `sink` when it is one of the capture pipes; both null otherwise.
sink_events events_of(relay::sink& sink);

// After `reader` was set: true when the reader has closed its end (a byte it wrote is
// dropped and the watch goes on).
bool reader_closed(relay::sink& sink);

}  // namespace capsiphon::win32
