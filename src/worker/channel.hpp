#pragma once
// An unbounded channel between threads. Sending never blocks; the receiver gets every queued
// item before it learns that all senders are gone; a send after the receiver is gone fails.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quellora::worker {

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Sender(const Sender& other) : core_(other.core_) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) core_->ready.notify_all();
    }

    // False when the receiver is gone; the item is then dropped.
    bool send(T item) {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return false;
        core_->items.push_back(std::move(item));
        core_->ready.notify_one();
        return true;
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->items.clear();
    }

    // The next item; nothing once every sender is gone and the queue is drained.
    std::optional<T> recv() {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
        return pop(lock);
    }

    enum class Wait { Item, Timeout, Closed };
    // Waits at most `timeout` for the next item.
    Wait recv_for(std::chrono::steady_clock::duration timeout, T& out) {
        std::unique_lock lock(core_->mutex);
        if (!core_->ready.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->senders == 0; }))
            return Wait::Timeout;
        auto item = pop(lock);
        if (!item) return Wait::Closed;
        out = std::move(*item);
        return Wait::Item;
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (core_->items.empty()) return std::nullopt;
        T item = std::move(core_->items.front());
        core_->items.pop_front();
        return item;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quellora::worker
