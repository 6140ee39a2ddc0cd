// Threads that stand at the other end of a FIFO or pipe for end-to-end tests: a feeder that
// writes given pieces with pauses, and a drain that reads (slowly, or only so far) what a
// program writes. Every wait has a deadline, so a program that hangs fails the test instead
// of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct fifo_piece {
  std::string bytes;
  std::chrono::milliseconds pause_after{0};
};

// Splits bytes into pieces of the given sizes, repeated cyclically, each followed by `pause`.
std::vector<fifo_piece> split_uneven(const std::string& bytes, const std::vector<std::size_t>& sizes,
                                     std::chrono::milliseconds pause = 0ms);

// Makes a FIFO (mode 0600); throws on failure.
void make_fifo(const std::filesystem::path& p);

class fifo_feeder {
 public:
  // Opens `path` for writing once a reader has it open (waiting at most `timeout` for one),
  // writes the pieces in order with their pauses, then closes. A write error (the reader
  // left) or the deadline stops it; the whole feed never takes longer than `timeout`.
  fifo_feeder(std::filesystem::path path, std::vector<fifo_piece> pieces,
              std::chrono::milliseconds timeout = 60s);
  // The same on a descriptor the feeder takes over (the write end of a pipe).
  fifo_feeder(int fd, std::vector<fifo_piece> pieces, std::chrono::milliseconds timeout = 60s);
  ~fifo_feeder();
  fifo_feeder(const fifo_feeder&) = delete;
  fifo_feeder& operator=(const fifo_feeder&) = delete;

  void join();
  bool opened() const { return opened_.load(); }
  std::size_t bytes_written() const { return written_.load(); }
  int error() const { return error_.load(); }  // errno of the write that stopped it, or 0
  bool timed_out() const { return timed_out_.load(); }

 private:
  void run(std::filesystem::path path, int fd, std::vector<fifo_piece> pieces,
           std::chrono::milliseconds timeout);
  std::atomic<bool> opened_{false}, timed_out_{false};
  std::atomic<std::size_t> written_{0};
  std::atomic<int> error_{0};
  std::thread thread_;
};

class fifo_drain {
 public:
  struct options {
    std::size_t chunk = 65536;                   // bytes asked per read
    std::chrono::milliseconds pause{0};          // between reads: a slow consumer
    std::size_t stop_after = static_cast<std::size_t>(-1);  // leave (close) after this many
    std::chrono::milliseconds timeout = 60s;     // the whole drain, opening included
  };
  // Opens `path` for reading (without waiting for a writer) and reads until the end of the
  // data, `stop_after` bytes, or the deadline.
  fifo_drain(std::filesystem::path path, options o);
  explicit fifo_drain(std::filesystem::path path) : fifo_drain(std::move(path), options{}) {}
  // The same on a descriptor the drain takes over (the read end of a pipe).
  fifo_drain(int fd, options o);
  ~fifo_drain();
  fifo_drain(const fifo_drain&) = delete;
  fifo_drain& operator=(const fifo_drain&) = delete;

  // Waits for the drain to end and returns what it read.
  const std::string& result();
  bool saw_end() const { return saw_end_.load(); }  // the writer closed (end of data)
  bool timed_out() const { return timed_out_.load(); }
  std::size_t bytes_read() const { return count_.load(); }

 private:
  void run(std::filesystem::path path, int fd, options o);
  std::string data_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> saw_end_{false}, timed_out_{false};
  std::thread thread_;
};

}  // namespace testsupport
