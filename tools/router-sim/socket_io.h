// The POSIX socket calls the simulator needs, with EINTR and partial writes dealt with once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace router_sim {

// Owns a file descriptor and closes it exactly once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Binds and listens on a numeric address. On failure returns an empty Fd and sets
// `error` to a message naming the address and the system's reason.
Fd open_listener(const std::string& address, uint16_t port, std::string& error);

// "127.0.0.1:48080" or "[::1]:48080": where `fd` is bound, with the real port.
std::string local_endpoint(int fd);

// Sends everything; false once the peer is gone. Never raises SIGPIPE.
bool send_all(int fd, const char* data, size_t size);

// Sends each write on its own instead of waiting to fill a segment.
void set_nodelay(int fd);

// Reads and discards until the peer closes, an error, or `timeout` (negative: no limit).
void wait_for_peer_close(int fd, std::chrono::milliseconds timeout);

// Sends a byte stream so that a TCP segment ends at each of the given offsets: the
// bytes up to a cut are pushed out on their own and followed by a pause, long enough
// for the client's receive to return them before more arrive. Between cuts it
// batches, so that large bodies go out in few system calls.
class SegmentWriter {
 public:
  SegmentWriter(int fd, std::vector<uint64_t> cuts, std::chrono::milliseconds pause);
  bool write(const char* data, size_t size);
  bool write(const std::string& data) { return write(data.data(), data.size()); }
  bool flush();

 private:
  int fd_;
  std::vector<uint64_t> cuts_;
  size_t next_cut_ = 0;
  std::chrono::milliseconds pause_;
  std::string pending_;
  uint64_t flushed_ = 0;  // Bytes handed to the socket so far.
};

}  // namespace router_sim
