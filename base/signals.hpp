#pragma once

namespace yav::base {

// Makes a write to a closed socket or pipe fail with EPIPE instead of ending the process. Safe to
// call from any thread any number of times; only the first call acts.
void ignore_sigpipe();

}  // namespace yav::base
