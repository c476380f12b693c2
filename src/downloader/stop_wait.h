#pragma once
// The one way a run waits for time to pass.
#include <chrono>
#include <stop_token>

namespace quilvo {

// Sleeps for `d`, or less when a stop is requested first. True when the sleep ended on a stop.
// Every timed wait of a run goes through here (the speed limiter, the sampler's ticks, the pauses
// between a segment's attempts), so pause and cancel never wait for a timer to run out.
bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace quilvo
