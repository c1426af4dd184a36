/*
 * Moves bytes between descriptors or memory and the buffered reader and writer that frames are
 * built on. The reader refills only once its buffer is used up, and the writer collects small
 * pieces until they no longer fit or flush is called. Both let large blocks bypass the buffer, but
 * only when it is empty, which keeps the bytes in order. Errors come back as values, and a read of
 * zero bytes means the end of the stream.
 */
#include "kestal/protocol/byte_stream.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "kestal/common/try.hpp"

namespace kestal::protocol {

namespace {

IoError os_error(int err) {
  return IoError{IoError::Kind::Other, std::error_code(err, std::system_category()).message()};
}

}  // namespace

ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// May return fewer bytes than asked for. A read interrupted by a signal is repeated rather than
// reported.
std::expected<std::size_t, IoError> FdSource::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
}

// The kind of descriptor is looked up once here, because write_all needs a different call for
// sockets. If fstat fails, it is treated as not a socket.
FdSink::FdSink(int fd) : fd_(fd), socket_(false) {
  struct stat st {};
  socket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::expected<void, IoError> FdSink::write_all(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint8_t* p = bytes.data() + done;
    const std::size_t left = bytes.size() - done;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; it exists only
    // for send, which works only on sockets.
    const ssize_t n = socket_ ? ::send(fd_, p, left, MSG_NOSIGNAL) : ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(IoError{IoError::Kind::Other, "failed to write whole buffer"});
    // The kernel may accept only part: of 10 bytes with 4 taken, the next round offers the
    // remaining 6.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::size_t, IoError> MemorySource::read_some(std::span<std::uint8_t> buf) {
  // max_chunk_ caps each read, so callers can be made to cope with short reads.
  const std::size_t n = std::min({buf.size(), remaining(), max_chunk_});
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::expected<void, IoError> MemorySink::write_all(ByteView bytes) {
  bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

std::expected<void, IoError> MemorySink::flush() {
  ++flushes_;
  return {};
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), buf_(std::max<std::size_t>(capacity, 1)) {}

// An empty view means the end of the stream. The view points into buf_, so it holds only until the
// next refill.
std::expected<ByteView, IoError> BufferedReader::fill_buf() {
  if (pos_ == end_) {
    KESTAL_TRY_ASSIGN(auto n, source_.read_some(buf_));
    pos_ = 0;
    end_ = n;
  }
  return ByteView(buf_.data() + pos_, end_ - pos_);
}

void BufferedReader::consume(std::size_t n) { pos_ = std::min(end_, pos_ + n); }

// With a buffer of 8, 3 bytes waiting and 20 wanted, the 3 are copied first and the other 17 are
// read directly. Bytes taken before an early end are not put back.
std::expected<void, IoError> BufferedReader::read_exact(std::span<std::uint8_t> out,
                                                        const char* eof_text) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Past an empty buffer, large reads go straight into the caller's memory.
    if (pos_ == end_ && out.size() - done >= buf_.size()) {
      KESTAL_TRY_ASSIGN(auto n, source_.read_some(out.subspan(done)));
      if (n == 0) return std::unexpected(IoError{IoError::Kind::UnexpectedEof, eof_text});
      done += n;
      continue;
    }
    KESTAL_TRY_ASSIGN(auto avail, fill_buf());
    if (avail.empty()) return std::unexpected(IoError{IoError::Kind::UnexpectedEof, eof_text});
    const std::size_t n = std::min(avail.size(), out.size() - done);
    std::memcpy(out.data() + done, avail.data(), n);
    consume(n);
    done += n;
  }
  return {};
}

// Discards through the buffer, so a large n needs no memory of its own, and bytes past n stay for
// the next read.
std::expected<void, IoError> BufferedReader::skip_exact(std::uint64_t n, const char* eof_text) {
  while (n > 0) {
    KESTAL_TRY_ASSIGN(auto avail, fill_buf());
    if (avail.empty()) return std::unexpected(IoError{IoError::Kind::UnexpectedEof, eof_text});
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(avail.size(), n));
    consume(step);
    n -= step;
  }
  return {};
}

BufferedWriter::BufferedWriter(ByteSink& sink, std::size_t capacity)
    : sink_(sink), capacity_(std::max<std::size_t>(capacity, 1)) {
  buf_.reserve(capacity_);
}

std::expected<void, IoError> BufferedWriter::drain() {
  if (buf_.empty()) return {};
  auto r = sink_.write_all(buf_);
  // The buffer is emptied even when the write failed, so a later drain does not send those bytes
  // again.
  buf_.clear();
  return r;
}

std::expected<void, IoError> BufferedWriter::write_all(ByteView bytes) {
  if (buf_.size() + bytes.size() > capacity_) {
    KESTAL_TRY(drain());
  }
  // Anything this large cannot have passed the check above with bytes still waiting, so the buffer
  // is empty here and order is kept.
  if (bytes.size() >= capacity_) return sink_.write_all(bytes);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, IoError> BufferedWriter::flush() {
  KESTAL_TRY(drain());
  return sink_.flush();
}

}  // namespace kestal::protocol
