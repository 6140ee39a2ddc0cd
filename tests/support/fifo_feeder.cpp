/*
 * Plays the far end of a FIFO or pipe on a thread of its own, so that the test can go on while
 * bytes move. Each constructor starts run(), with descriptor -1 meaning that the path is still to
 * be opened; run() closes the descriptor it was given or opened. Every wait is measured against
 * one deadline fixed when run() starts. Progress is published through atomics, but the drain's
 * data_ is a plain string, read by the caller only after the join in result().
 */
#include "fifo_feeder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Never negative, since poll takes a negative timeout as no limit at all. Part milliseconds are
// dropped: 1.9 ms left gives 1, and a deadline already past gives 0.
int ms_until(clock_type::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Sleeps at most until the deadline.
void pause_until(std::chrono::milliseconds pause, clock_type::time_point deadline) {
  const auto until = std::min(clock_type::now() + pause, deadline);
  std::this_thread::sleep_until(until);
}

}  // namespace

std::vector<fifo_piece> split_uneven(const std::string& bytes, const std::vector<std::size_t>& sizes,
                                     std::chrono::milliseconds pause) {
  std::vector<fifo_piece> out;
  std::size_t at = 0, k = 0;
  while (at < bytes.size()) {
    // Sizes {3, 5} cut ten bytes into pieces of 3, 5 and 2, the last one capped by what remains. A
    // size of 0 counts as 1, or the loop would not advance; an empty list gives a single piece.
    const std::size_t n = std::min(sizes.empty() ? bytes.size() : std::max<std::size_t>(sizes[k++ % sizes.size()], 1),
                                   bytes.size() - at);
    out.push_back({bytes.substr(at, n), pause});
    at += n;
  }
  return out;
}

void make_fifo(const fs::path& p) {
  if (mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + p.string());
}

// thread_ is declared last in the class, so the atomics are initialised before the new thread can
// touch them.
fifo_feeder::fifo_feeder(fs::path path, std::vector<fifo_piece> pieces, std::chrono::milliseconds timeout)
    : thread_(&fifo_feeder::run, this, std::move(path), -1, std::move(pieces), timeout) {}

fifo_feeder::fifo_feeder(int fd, std::vector<fifo_piece> pieces, std::chrono::milliseconds timeout)
    : thread_(&fifo_feeder::run, this, fs::path{}, fd, std::move(pieces), timeout) {}

// Destroying a std::thread that is still joinable would terminate the test program.
fifo_feeder::~fifo_feeder() { join(); }

void fifo_feeder::join() {
  if (thread_.joinable()) thread_.join();
}

void fifo_feeder::run(fs::path path, int fd, std::vector<fifo_piece> pieces,
                      std::chrono::milliseconds timeout) {
  // A reader that leaves raises SIGPIPE for this thread; held, it only makes the write fail.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  const auto deadline = clock_type::now() + timeout;
  while (fd < 0) {  // a FIFO without a reader refuses a non-blocking open with ENXIO
    fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != ENXIO && errno != EINTR) {
      error_ = errno;
      return;
    }
    if (clock_type::now() >= deadline) {
      timed_out_ = true;
      return;
    }
    std::this_thread::sleep_for(2ms);
  }
  // A descriptor handed in may be in blocking mode, where a large write could wait on the reader
  // past the deadline.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  opened_ = true;
  for (const fifo_piece& piece : pieces) {
    std::size_t done = 0;
    while (done < piece.bytes.size()) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, ms_until(deadline));
      if (ready == 0) {
        timed_out_ = true;
        goto out;
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        goto out;
      }
      const ssize_t w = write(fd, piece.bytes.data() + done, piece.bytes.size() - done);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        error_ = errno;
        goto out;
      }
      // A non-blocking write may take only part of the piece; the next round continues from done.
      done += static_cast<std::size_t>(w);
      written_ += static_cast<std::size_t>(w);
    }
    if (piece.pause_after.count() > 0) pause_until(piece.pause_after, deadline);
  }
out:
  // Success and failure both pass here, because a reader sees no end of data while this end stays
  // open.
  close(fd);
  // Consume a SIGPIPE this thread raised so that it is not left pending.
  timespec zero{0, 0};
  // The zero timeout makes the call fail at once when nothing is pending, which ends the loop.
  while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
}

fifo_drain::fifo_drain(fs::path path, options o)
    : thread_(&fifo_drain::run, this, std::move(path), -1, o) {}

fifo_drain::fifo_drain(int fd, options o) : thread_(&fifo_drain::run, this, fs::path{}, fd, o) {}

fifo_drain::~fifo_drain() {
  if (thread_.joinable()) thread_.join();
}

// The join makes data_ complete and safe to read from this thread; later calls skip it and return
// the same string.
const std::string& fifo_drain::result() {
  if (thread_.joinable()) thread_.join();
  return data_;
}

void fifo_drain::run(fs::path path, int fd, options o) {
  const auto deadline = clock_type::now() + o.timeout;
  // A non-blocking open of a FIFO for reading never waits; poll then waits for data, or for
  // the hang-up of a writer that has come and gone.
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string buf(std::max<std::size_t>(o.chunk, 1), '\0');
  while (data_.size() < o.stop_after) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, ms_until(deadline));
    if (ready == 0) {
      timed_out_ = true;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Keeps the total from passing stop_after: with a chunk of 65536 and a limit of 100000, a full
    // first read leaves at most 34464 to ask for.
    const std::size_t ask = std::min(buf.size(), o.stop_after - data_.size());
    const ssize_t r = read(fd, buf.data(), ask);
    if (r == 0) {
      saw_end_ = true;
      break;
    }
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    data_.append(buf.data(), static_cast<std::size_t>(r));
    count_ = data_.size();
    if (o.pause.count() > 0) pause_until(o.pause, deadline);
  }
  close(fd);
}

}  // namespace testsupport
