// The road of the scanned pages inside the operator's program: they come from the library's
// page thread in feed order and never wait for recognition; workers read them in parallel;
// one committer takes the results in feed order, so the outputs, the sorter and the
// imprinter see the sheets in the order the device fed them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zerik::scan {

using Clock = std::chrono::steady_clock;

struct ScannedPage {
    int sequence = 0;  // from 1, in feed order
    std::filesystem::path file;
    std::vector<uint8_t> data;
    Clock::time_point arrived{};
};

// How long pages waited for a worker, and how long reading took.
struct PipelineTiming {
    int pages = 0;
    Clock::duration longest_wait{};
    Clock::duration longest_read{};
    Clock::duration total_read{};
};

template <typename Result>
class SheetPipeline {
  public:
    using Read = std::function<Result(const ScannedPage&)>;
    using Commit = std::function<void(const ScannedPage&, Result&)>;

    SheetPipeline(int workers, Read read, Commit commit)
        : read_(std::move(read)), commit_(std::move(commit)) {
        for (int i = 0; i < std::max(workers, 1); ++i) workers_.emplace_back([this] { Work(); });
        committer_ = std::thread([this] { CommitInOrder(); });
    }
    ~SheetPipeline() { Finish(); }
    SheetPipeline(const SheetPipeline&) = delete;
    SheetPipeline& operator=(const SheetPipeline&) = delete;

    // Pages must come with the sequence numbers 1, 2, 3, ...
    void Push(ScannedPage page) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(std::move(page));
        }
        work_.notify_one();
    }

    // Waits until every page pushed is committed, then ends the threads.
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finished_) return;
            closing_ = true;
        }
        work_.notify_all();
        done_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        committer_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }

    PipelineTiming timing() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return timing_;
    }

  private:
    void Work() {
        for (;;) {
            ScannedPage page;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
                if (waiting_.empty()) return;
                page = std::move(waiting_.front());
                waiting_.pop_front();
                ++reading_;
            }
            const Clock::time_point start = Clock::now();
            Result result = read_(page);
            const Clock::time_point end = Clock::now();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --reading_;
                ++timing_.pages;
                timing_.longest_wait = std::max(timing_.longest_wait, start - page.arrived);
                timing_.longest_read = std::max(timing_.longest_read, end - start);
                timing_.total_read += end - start;
                const int sequence = page.sequence;
                read_pages_.emplace(sequence, std::make_pair(std::move(page), std::move(result)));
            }
            done_.notify_one();
        }
    }

    void CommitInOrder() {
        for (int next = 1;; ++next) {
            std::pair<ScannedPage, Result> ready;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                done_.wait(lock, [&] {
                    return read_pages_.count(next) != 0 ||
                           (closing_ && waiting_.empty() && reading_ == 0);
                });
                if (read_pages_.empty()) return;
                // A number never pushed is passed over once nothing else can come.
                auto found = read_pages_.find(next);
                if (found == read_pages_.end()) found = read_pages_.begin();
                next = found->first;
                ready = std::move(found->second);
                read_pages_.erase(found);
            }
            commit_(ready.first, ready.second);
        }
    }

    Read read_;
    Commit commit_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<ScannedPage> waiting_;
    std::map<int, std::pair<ScannedPage, Result>> read_pages_;
    int reading_ = 0;
    bool closing_ = false;
    bool finished_ = false;
    PipelineTiming timing_;
    std::vector<std::thread> workers_;
    std::thread committer_;
};

}  // namespace zerik::scan
