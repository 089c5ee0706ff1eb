// Patience with a kernel that answers "not now".
#pragma once

#include <chrono>
#include <thread>

#include "util/error.h"

namespace velmora::block_temp {

/// Calls `request` up to `attempts` times, `pause` apart, for as long as it fails with `transient`.
template <class Request>
auto retry_while(std::errc transient, int attempts, std::chrono::milliseconds pause,
                 Request request) {
    auto answer = request();
    while (--attempts > 0 && !answer && answer.error().is(transient)) {
        std::this_thread::sleep_for(pause);
        answer = request();
    }
    return answer;
}

}  // namespace velmora::block_temp
