#pragma once

// One brain connection on the broker: the hello check, the command loop with its dispatch of the
// 18 command kinds, and the clean-up when the connection ends.

#include <memory>

#include "base/io_error.hpp"
#include "broker/broker.hpp"
#include "wire/transport.hpp"

namespace yav::broker {

// Serves one accepted connection to its end. A refused hello closes the connection without a
// byte and gives its error. After a good hello the broker sends nothing of its own; each command
// frame runs on this thread in the order read, and a failed or unknown command is answered with
// an "error" event while the loop goes on. Only a failed read (the end of the stream, a bad or
// oversized frame) ends the loop; then the connection is detached from every session, stream and
// presence feed it joined, and success is returned. Blocks.
[[nodiscard]] base::IoResult<void> handle_connection(std::shared_ptr<Broker> broker,
                                                     wire::IpcStream stream);

}  // namespace yav::broker
