// The capture written into files (-w FILE): one file, or a ring of them switched between packets.
//
// The output is a relay sink: it takes the byte stream the run writes (the router's pcap
// stream, or the pcapng of a resumed or merged capture), finds its blocks with
// block_splitter, and writes whole blocks only, so that it can switch files between two
// packets and start every file with the stream's header blocks. The system's side (files,
// folders, clocks) comes through file_system, so that tests can stand in for it and make
// it fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/block_splitter.h"
#include "core/relay.h"
#include "core/ring.h"

namespace capsiphon::file_output {

// A file that this run created, open for writing. Closed when the object goes.
class open_file {
 public:
  virtual ~open_file() = default;
  // Writes all `size` bytes; false with the system's text in `why` (a part may have gone).
  virtual bool write(const char* data, std::size_t size, std::string& why) = 0;
  // Flushes what was written to the disk (fsync, FlushFileBuffers).
  virtual bool sync(std::string& why) = 0;
  // Cuts the file back to its first `size` bytes.
  virtual bool truncate(std::uint64_t size, std::string& why) = 0;
  // Removes the file, while its path still names this file.
  virtual void discard() = 0;
};

// What the output asks of the operating system.
class file_system {
 public:
  virtual ~file_system() = default;
  // Creates the file `path` for writing, readable and writable by its owner only. An
  // existing file is never written over (`existed` is then set), unless `replace`: then
  // a regular file there is emptied. Null with the system's text in `why`.
  virtual std::unique_ptr<open_file> create(const std::string& path, bool replace, bool& existed,
                                            std::string& why) = 0;
  virtual bool remove(const std::string& path, std::string& why) = 0;
  // The names in `folder` ("" for the current folder), without the folder.
  virtual bool list(const std::string& folder, std::vector<std::string>& names,
                    std::string& why) = 0;
  // Milliseconds of a clock that only goes forward.
  virtual std::uint64_t now_ms() = 0;
  // The local time now, for the files' names.
  virtual std::tm local_time() = 0;
  // A descriptor that a poll may watch for the output (see relay::sink::descriptor): it
  // never reports an error and always has room; -1 where waits do not watch the sink.
  virtual int wait_descriptor() const { return -1; }
};

// What the front end hears of the files.
class listener {
 public:
  virtual ~listener() = default;
  // A file has begun: the first bytes of the capture are going into it.
  virtual void file_begun(const std::string& /*path*/) {}
  // An old file of the ring could not be deleted; the run goes on.
  virtual void remove_failed(const std::string& /*path*/, const std::string& /*why*/) {}
};

struct settings {
  std::string path;      // as given with -w
  bool replace = false;  // --force: a file of that name is written over
  ring::settings ring;
  // Asks the run to end, cleanly, once -a files:N is reached; what comes after is dropped.
  void (*stop)() = nullptr;
};

class writer : public relay::sink {
 public:
  writer(file_system& disk, listener& hear, settings how);
  // Ends the output as finish() does.
  ~writer() override;
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Creates the first file, empty, so that a name that is taken or a folder that cannot be
  // written is known before the login. False with failure() telling why.
  bool open();

  // Takes all of `data` (done), writing its whole blocks; failed once the output has failed.
  relay::io_result write(const char* data, std::size_t size) override;
  std::string error() const override { return failure_; }
  int descriptor() const override { return disk_.wait_descriptor(); }

  // The clock of -b duration: milliseconds until the current file's time is up (0: now),
  // or -1 when no file is open or none is switched by time. tick() then closes it, so that
  // it is complete on the disk also while the router sends nothing; false when that failed.
  int due_in_ms() const override;
  bool tick() override;

  // Ends the output: the current file is flushed to the disk and closed; a first file that
  // never got a byte is removed again. What is left of a block cut at the end is not
  // written (cut() counts it). False when this or anything before failed.
  bool finish();

  // Why the output failed: "cannot write captures/night.pcapng: No space left on device";
  // "" while it has not.
  const std::string& failure() const { return failure_; }
  // The output stopped itself at -a files:N.
  bool stopped() const { return stopping_; }
  std::uint64_t files() const { return files_; }  // files begun
  std::uint64_t packets() const { return packets_; }
  std::uint64_t bytes() const { return bytes_; }
  // The file begun last ("" before the first).
  const std::string& last_path() const { return begun_path_; }
  // Bytes of a block cut by the end of the stream, left out.
  std::size_t cut() const { return splitter_.pending(); }

 private:
  bool fail(std::string why);
  bool create_next();
  bool begin_current();
  bool close_current();
  bool write_out(const char* data, std::size_t size);
  bool flush_span();

  file_system& disk_;
  listener& hear_;
  settings how_;
  ring::file_name name_;
  block_splitter splitter_;

  std::unique_ptr<open_file> current_;
  std::string path_;              // the current file's path
  bool fresh_ = false;            // the current file has got nothing yet
  bool created_new_ = false;      // and it did not exist before
  std::uint64_t file_size_ = 0;   // bytes written into the current file
  std::uint64_t started_ms_ = 0;  // when it began
  std::uint64_t number_ = 0;      // the running number the ring gave it

  const char* span_ = nullptr;  // whole blocks of the input, contiguous, not yet written
  std::size_t span_size_ = 0;

  std::string begun_path_;
  std::uint64_t files_ = 0;
  std::uint64_t completed_ = 0;  // files closed complete by a switch
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::string failure_;
};

}  // namespace capsiphon::file_output
