// Where a device's run stands, in the words every part shows it with: the
// status line, the live chart, the device page and the metrics.
#pragma once

#include <string_view>

#include "exit_status.hpp"

namespace record {

// In the order a run goes through them.
enum class DeviceState {
    Connecting,  // opening the port, awaiting the identity reply
    Starting,    // settings and the start command sent
    Streaming,
    Reconnecting,  // --reconnect: the line went; waiting for the instrument to come back
    Stopped,       // ended well: a limit or a signal
    Unplugged,     // the line went away
    Failed,        // ended by another failure: no samples, an output, ...
};
inline constexpr DeviceState kDeviceStates[] = {DeviceState::Connecting, DeviceState::Starting,
                                                DeviceState::Streaming,  DeviceState::Reconnecting,
                                                DeviceState::Stopped,    DeviceState::Unplugged,
                                                DeviceState::Failed};

// "connecting", "starting", "streaming", "reconnecting", "stopped", "unplugged", "failed".
constexpr std::string_view stateName(DeviceState s) {
    switch (s) {
        case DeviceState::Connecting:
            return "connecting";
        case DeviceState::Starting:
            return "starting";
        case DeviceState::Streaming:
            return "streaming";
        case DeviceState::Reconnecting:
            return "reconnecting";
        case DeviceState::Stopped:
            return "stopped";
        case DeviceState::Unplugged:
            return "unplugged";
        case DeviceState::Failed:
            return "failed";
    }
    return "failed";
}

// The state a run that failed ended in, from its failure's reason word.
constexpr DeviceState endState(std::string_view failureReason) {
    return failureReason == ExitReason("line_gone").word() ? DeviceState::Unplugged
                                                           : DeviceState::Failed;
}

}  // namespace record
