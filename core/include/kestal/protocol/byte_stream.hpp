// Blocking byte streams under the frame layer: a source and a sink over a
// file descriptor (pipe or socket) or over memory, and the buffered reader and
// writer the frame functions borrow for one frame at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kestal/protocol/frame_error.hpp"

namespace kestal::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views the characters of a text as bytes (no copy).
ByteView as_bytes(std::string_view text);

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `buf.size()` bytes; 0 means the stream has ended. A read
  // interrupted by a signal is retried, not reported.
  virtual std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, IoError> write_all(ByteView bytes) = 0;
  virtual std::expected<void, IoError> flush() { return {}; }
};

// Reads a descriptor it does not own.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};

// Writes a descriptor it does not own. On a socket a closed peer is an error
// value, never a SIGPIPE.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd);
  std::expected<void, IoError> write_all(ByteView bytes) override;

 private:
  int fd_;
  bool socket_;
};

// Serves a fixed run of bytes, at most `max_chunk` per read.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes,
                        std::size_t max_chunk = std::numeric_limits<std::size_t>::max())
      : bytes_(std::move(bytes)), max_chunk_(max_chunk == 0 ? 1 : max_chunk) {}
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf) override;
  // Bytes not yet handed out.
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::string bytes_;
  std::size_t max_chunk_;
  std::size_t pos_ = 0;
};

// Collects everything written to it.
class MemorySink final : public ByteSink {
 public:
  std::expected<void, IoError> write_all(ByteView bytes) override;
  std::expected<void, IoError> flush() override;
  const std::string& bytes() const { return bytes_; }
  std::size_t flushes() const { return flushes_; }

 private:
  std::string bytes_;
  std::size_t flushes_ = 0;
};

inline constexpr std::size_t DEFAULT_STREAM_BUFFER = 8192;

class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, std::size_t capacity = DEFAULT_STREAM_BUFFER);

  // The buffered bytes, reading more when none are left; empty at end of stream.
  std::expected<ByteView, IoError> fill_buf();
  void consume(std::size_t n);
  // Fills `out` whole; an early end of stream is UnexpectedEof with `eof_text`.
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> out, const char* eof_text);
  // Reads and drops `n` bytes, with the same end-of-stream rule.
  std::expected<void, IoError> skip_exact(std::uint64_t n, const char* eof_text);

 private:
  ByteSource& source_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

class BufferedWriter {
 public:
  explicit BufferedWriter(ByteSink& sink, std::size_t capacity = DEFAULT_STREAM_BUFFER);

  // Buffers the bytes, writing through runs larger than the buffer.
  std::expected<void, IoError> write_all(ByteView bytes);
  // Empties the buffer into the sink, then flushes the sink.
  std::expected<void, IoError> flush();

 private:
  std::expected<void, IoError> drain();
  ByteSink& sink_;
  std::vector<std::uint8_t> buf_;
  std::size_t capacity_;
};

}  // namespace kestal::protocol
