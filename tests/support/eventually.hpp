#pragma once
// Waits for a condition that another thread or process makes true, checking every 10 ms.
#include <chrono>
#include <thread>

namespace quellora::test_support {

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace quellora::test_support
