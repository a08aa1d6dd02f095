#pragma once

#include <QThread>

#include <atomic>

// QThread::wait() and isFinished() order a finished thread's work before the code that
// follows them only through Qt's own futex-based locks, and Qt is not built with the thread
// sanitizer: to it, what the thread wrote still races with whatever reads it after the wait.
// Threads made by a ThreadJoin end their work by releasing a count that finished() acquires,
// an order the sanitizer sees. Call finished() after waiting for the threads, before reading
// what they wrote; it also tells how many ran their work to the end.
class ThreadJoin
{
public:
    template <typename Work, typename... Args>
    QThread *create(Work work, Args... args)
    {
        return QThread::create([this, work, args...]() mutable {
            work(args...);
            m_finished.fetch_add(1, std::memory_order_release);
        });
    }

    int finished() const { return m_finished.load(std::memory_order_acquire); }

private:
    std::atomic<int> m_finished{0};
};
