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

// Like send_all, but tells how many bytes went out: `size` unless the peer went away.
// `flags` are added to send(2)'s, MSG_MORE for one.
size_t send_counted(int fd, const char* data, size_t size, int flags = 0);

// Sends the rest of `file`, from its current position to its end, with sendfile(2), or
// with reads and sends where the file does not allow that (a pipe, for instance). Adds
// the bytes sent to `sent`. False when the peer went away or the file could not be read.
bool send_file(int fd, int file, uint64_t& sent);

// Has the kernel copy `data` once, into a scratch file in memory. On some systems the
// first copy of freshly written memory into a socket runs several times slower than
// later ones; paying for it at startup keeps the first capture as fast as the rest.
void warm_for_sending(const std::string& data);

// Waits until the peer has acknowledged everything sent. A peer that reads slowly is
// waited for; one that has taken nothing for `stall_limit` is given up on.
void wait_until_delivered(int fd, std::chrono::milliseconds stall_limit);

// Aborts the connection: the kernel discards what is unsent and answers with a reset,
// which the peer's next receive reports as "Connection reset by peer".
void reset_connection(Fd connection);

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
  // Bytes the socket has taken so far.
  uint64_t written() const { return flushed_; }

 private:
  int fd_;
  std::vector<uint64_t> cuts_;
  size_t next_cut_ = 0;
  std::chrono::milliseconds pause_;
  std::string pending_;
  uint64_t flushed_ = 0;
};

}  // namespace router_sim
