/*
 * Exercises the byte layer under the protocol: a header line ended by a newline, then a payload
 * whose length the caller supplies. In-memory sources and sinks give control over chunk sizes and
 * leftover bytes, while socket pairs add a real peer that can close. Header and payload must be
 * taken in order from the same reader, since its buffer may already hold bytes of the next part.
 * Header text is not parsed at this level, so plain runs of letters serve as headers.
 */
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assert_ok.hpp"
#include "kestal/protocol/frame_io.hpp"
#include "socket_pair.hpp"

namespace kestal::protocol {
namespace {

using testing::BackgroundWriter;
using testing::SocketPair;

const std::string kMidHeader = "protocol I/O error: peer closed mid-header";

struct HeaderCase {
  std::string name;
  std::string stream;
  // Expected line, or the expected error message when `fails`.
  std::string expected;
  bool fails = false;
  // Bytes still unread after the call.
  std::size_t left = 0;
};

// The limit of 65536 bytes includes the newline, so 65535 characters plus a newline pass. In the
// row with more to come, the reader stops after the 65536th character and leaves the newline, the
// 1 in its last column. A stream that ends at 65535 bytes has not reached the limit and counts as
// cut off.
TEST(FrameHeaderTest, LineBoundariesAndLimits) {
  const std::string max_json(65535, 'x');
  const std::vector<HeaderCase> cases = {
      {"simple", "{}\nrest", "{}\n", false, 4},
      {"empty line", "\n", "\n", false, 0},
      {"first newline ends the line", "a\nb\n", "a\n", false, 2},
      {"nothing at all", "", "peer closed the connection", true, 0},
      {"ends inside the line", "{\"type\"", kMidHeader, true, 0},
      {"limit with newline is read", max_json + "\n" + "z", max_json + "\n", false, 1},
      {"limit without newline, then more", max_json + "x\n", "frame header exceeds 65536 bytes", true,
       1},
      {"limit without newline at end of stream", max_json + "x", "frame header exceeds 65536 bytes",
       true, 0},
      {"one byte short at end of stream", max_json, kMidHeader, true, 0},
  };
  // Small chunks exercise the buffer refills; the last size exceeds the limit.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " / chunk " + std::to_string(chunk));
      MemorySource source(c.stream, chunk);
      // The buffer is far smaller than the longest line, so that line has to be gathered over many
      // refills whatever the chunk size.
      BufferedReader reader(source, 1000);
      auto got = read_frame_header(reader);
      if (c.fails) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.expected);
      } else {
        ASSERT_OK(got);
        EXPECT_EQ(*got, c.expected);
      }
      std::size_t buffered = 0;
      // Unread bytes may lie in the reader's buffer or still in the source, depending on the chunk
      // size; their sum does not depend on it.
      if (auto rest = reader.fill_buf()) buffered = rest->size();
      EXPECT_EQ(source.remaining() + buffered, c.left);
    }
  }
}

// One stream ends inside a line, the other before its first byte. The second is an orderly close
// between frames and has its own kind.
TEST(FrameHeaderTest, EndOfStreamKinds) {
  MemorySource closed_early("{\"type\":\"heart");
  BufferedReader reader(closed_early);
  auto got = read_frame_header(reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), FrameError::Kind::Io);
  EXPECT_EQ(got.error().io_error().kind, IoError::Kind::UnexpectedEof);

  MemorySource empty("");
  BufferedReader reader2(empty);
  auto none = read_frame_header(reader2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), FrameError::Kind::PeerClosed);
}

// The size is refused from the number alone: all six bytes remain in the source, so neither call
// even filled the buffer.
TEST(FramePayloadTest, LimitIsCheckedBeforeReading) {
  MemorySource source("abcdef");
  BufferedReader reader(source);
  auto got = read_frame_payload(reader, MAX_FRAME_PAYLOAD_BYTES + 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "frame payload of 67108865 bytes exceeds the 67108864 byte limit");
  EXPECT_EQ(source.remaining(), 6u);
  auto skipped = skip_frame_payload(reader, MAX_FRAME_PAYLOAD_BYTES + 1);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().kind(), FrameError::Kind::PayloadTooLarge);
  EXPECT_EQ(source.remaining(), 6u);
}

// Follows one stream of seven bytes: four are read, then none, one is skipped, and a read of three
// finds just f and g. The read of four has to span refills, as the buffer holds three.
TEST(FramePayloadTest, ExactReadsAndEarlyEnd) {
  MemorySource source("abcdefg", 2);
  BufferedReader reader(source, 3);
  auto first = read_frame_payload(reader, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), "abcd");
  auto empty = read_frame_payload(reader, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(skip_frame_payload(reader, 1));
  auto short_read = read_frame_payload(reader, 3);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), FrameError::Kind::Io);
  EXPECT_EQ(short_read.error().io_error().kind, IoError::Kind::UnexpectedEof);
  MemorySource two("ab");
  BufferedReader reader2(two);
  auto short_skip = skip_frame_payload(reader2, 3);
  ASSERT_FALSE(short_skip);
  EXPECT_EQ(short_skip.error().io_error().kind, IoError::Kind::UnexpectedEof);
}

TEST(FramePayloadTest, LargestPayloadOverSocket) {
  SocketPair pair;
  std::string frame = "h\n";
  std::string payload(MAX_FRAME_PAYLOAD_BYTES, '\0');
  // Marks the start of each 4096-byte block, so that lost or moved blocks show up. The mark is cut
  // to one byte and repeats after 256 blocks, which is 1 MiB.
  for (std::size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>(i / 4096);
  payload.back() = 'Z';
  // Writes in the background, because a socket normally buffers far less than 64 MiB and a single
  // thread would block before it came to read.
  BackgroundWriter writer(pair, frame + payload + "next\n");
  FdSource source(pair.b);
  BufferedReader reader(source);
  ASSERT_TRUE(read_frame_header(reader));
  auto got = read_frame_payload(reader, MAX_FRAME_PAYLOAD_BYTES);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), payload.size());
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be compared as a
  // negative number.
  EXPECT_TRUE(std::equal(got->begin(), got->end(), payload.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  auto next = read_frame_header(reader);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "next\n");
  auto end = read_frame_header(reader);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), FrameError::Kind::PeerClosed);
}

// A refusal has to come before the first byte goes out, since part of a frame would leave the peer
// unable to find the next one. The long header has 65536 characters, and its newline would make
// 65537.
TEST(FrameWriteTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::string header;
    std::uint64_t declared;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short payload", "{}", 10, "123456789", "frame declared 10 payload bytes but 9 were supplied"},
      {"payload where none is declared", "{}", 0, "abc",
       "frame declared 0 payload bytes but 3 were supplied"},
      {"header a reader would refuse", std::string(65536, 'x'), 0, "",
       "frame header exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    BufferedWriter writer(sink);
    auto r = write_frame(writer, c.header, c.declared, as_bytes(c.payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Pushes out whatever the writer still holds, so the empty sink shows that nothing was left in
    // the buffer either.
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(sink.bytes(), "");
  }
}

// The first frame is 8 bytes of header line plus 5 of payload, 13 in total. It fits the 16-byte
// buffer, and the second frame is far too large for it.
TEST(FrameWriteTest, WritesHeaderNewlinePayloadAndFlushesEachFrame) {
  MemorySink sink;
  BufferedWriter writer(sink, 16);
  const std::string longest(65535, 'h');
  ASSERT_TRUE(write_frame(writer, "{\"a\":1}", 5, as_bytes("12345")));
  EXPECT_EQ(sink.flushes(), 1u);
  EXPECT_EQ(sink.bytes(), "{\"a\":1}\n12345");
  ASSERT_TRUE(write_frame(writer, longest, 0, {}));
  EXPECT_EQ(sink.flushes(), 2u);
  EXPECT_EQ(sink.bytes().size(), 13u + 65536u);

  // What was written reads back frame by frame.
  MemorySource source(sink.bytes(), 100);
  BufferedReader reader(source);
  auto h1 = read_frame_header(reader);
  ASSERT_TRUE(h1);
  EXPECT_EQ(*h1, "{\"a\":1}\n");
  auto p1 = read_frame_payload(reader, 5);
  ASSERT_TRUE(p1);
  auto h2 = read_frame_header(reader);
  ASSERT_OK(h2);
  EXPECT_EQ(*h2, longest + "\n");
}

// Writing to a socket whose peer has closed raises SIGPIPE by default, which would end the test
// process. An error returned here shows that the signal did not do so.
TEST(FrameWriteTest, ClosedPeerIsAnErrorNotASignal) {
  SocketPair pair;
  pair.close_b();
  FdSink sink(pair.a);
  BufferedWriter writer(sink);
  auto r = write_frame(writer, "{}", 3, as_bytes("abc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FrameError::Kind::Io);
  EXPECT_EQ(r.error().io_error().kind, IoError::Kind::Other);
  EXPECT_NE(r.error().message().find("protocol I/O error: "), std::string::npos);
}

struct FailingSink final : ByteSink {
  std::expected<void, IoError> write_all(ByteView) override {
    return std::unexpected(IoError{IoError::Kind::Other, "disk on fire"});
  }
};

TEST(FrameWriteTest, SinkFailureIsReported) {
  FailingSink sink;
  BufferedWriter writer(sink);
  // The error comes back from this very call because write_frame flushes before it returns.
  auto r = write_frame(writer, "{}", 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol I/O error: disk on fire");
}

TEST(FrameErrorTest, DisplayTexts) {
  const std::vector<std::pair<FrameError, std::string>> cases = {
      {FrameError::peer_closed(), "peer closed the connection"},
      {FrameError::header_too_long(), "frame header exceeds 65536 bytes"},
      {FrameError::payload_too_large(70000000), "frame payload of 70000000 bytes exceeds the 67108864 byte limit"},
      {FrameError::malformed_header("trailing characters at line 1 column 3"),
       "malformed frame header: trailing characters at line 1 column 3"},
      {FrameError::length_mismatch(10, 9), "frame declared 10 payload bytes but 9 were supplied"},
      {FrameError::version_mismatch(1, 2), "protocol version mismatch: we speak 1, peer speaks 2"},
      {FrameError::unexpected_frame("hello_ack"), "expected a hello_ack frame"},
      {FrameError::io({IoError::Kind::UnexpectedEof, "peer closed mid-header"}), kMidHeader},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

}  // namespace
}  // namespace kestal::protocol
