#pragma once
// A relay's life on a thread of its own, for an owner with a loop of its own
// (the window's) that must never delay relayed bytes: a list filling at full
// speed, a modal box or a dragged window holds up the owner's thread only.
// The owner sends commands to the relay's thread and may wait for short
// answers; the relay never waits for the owner (its observer must hand what
// it hears to the owner's loop, without waiting).
#include "relay/RelayRun.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

class RelayHost {
public:
    // Starts the relay's thread with a relay made from `start` that tells
    // `observer` (on the relay's thread; may be null and set later).
    explicit RelayHost(RelayRunStart start, RelayObserver* observer = nullptr);
    // Ends the relay (without its lines or a save) and its thread.
    ~RelayHost();
    RelayHost(const RelayHost&) = delete;
    RelayHost& operator=(const RelayHost&) = delete;

    // Runs `task` on the relay's thread and returns at once.
    void Post(std::function<void(RelayRun&)> task);
    // Runs `task` on the relay's thread and waits for its result: for
    // commands and questions that take a moment. Not from the relay's thread.
    template <class Task>
    auto Call(Task task) -> std::invoke_result_t<Task, RelayRun&> {
        using Result = std::invoke_result_t<Task, RelayRun&>;
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> result = promise->get_future();
        asio::post(m_io, [this, promise, task = std::move(task)]() mutable {
            if constexpr (std::is_void_v<Result>) {
                task(*m_run);
                promise->set_value();
            } else {
                promise->set_value(task(*m_run));
            }
        });
        return result.get();
    }
    // From now on the relay tells `observer` (on the relay's thread); null: nobody.
    void SetObserver(RelayObserver* observer) {
        Call([observer](RelayRun& run) { run.Core().SetObserver(observer); });
    }
    // Whether the calling thread is the relay's.
    bool OnRelayThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    asio::io_context m_io{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::unique_ptr<RelayRun> m_run;
    std::thread m_thread;
};
