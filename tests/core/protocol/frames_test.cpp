/*
 * Runs whole frames, header and payload together, through the typed readers and writers of both
 * directions. A writer encodes the message and sends it with its payload; a reader decodes the
 * header, takes the payload length from it and reads that many bytes. Frames from the scheduler
 * have two readers: the lenient one steps over a frame of unknown type, the strict one refuses it.
 * A successful read must leave the stream at the next header, so several tests check one frame by
 * reading the one behind it.
 */
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assert_ok.hpp"
#include "kestal/protocol/executor_frames.hpp"
#include "kestal/protocol/scheduler_frames.hpp"
#include "socket_pair.hpp"

namespace kestal::protocol {
namespace {

using testing::BackgroundWriter;
using testing::SocketPair;
using E = ExecutorMessage;
using S = SchedulerMessage;

// Copies by length, so newlines and NUL bytes inside the text are kept.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// payload_len must match the bytes later given to the writer. The fields that are not parameters
// stay fixed, so header sizes can be compared between calls.
S::Job job_with(std::uint64_t payload_len, std::optional<std::string> metadata = std::nullopt) {
  return S::Job{"job-1", "task", payload_len, 0, 3, "default", 30000, std::nullopt, {}, std::move(metadata), "lease-1"};
}

TEST(FramesTest, SchedulerFramesRoundTripOverASocket) {
  SocketPair pair;
  const std::vector<std::pair<SchedulerMessage, Bytes>> frames = {
      {S{S::HelloAck{"prefork", 1, {"lease", "steps"}}}, {}},
      {S{S::JobSteps{"job-1", 3}}, bytes_of("[]\n")},
      {S{job_with(5)}, bytes_of(std::string_view("a\nb\0c", 5))},
      {S{S::StepAck{"job-1", 0, true, false, std::nullopt, std::nullopt, std::nullopt}}, {}},
      {S{S::Cancel{"job-1"}}, {}},
      {S{S::Shutdown{}}, {}},
  };
  // Ending the write side gives the reader its end of stream, which the last read reports as a
  // closed peer. pair and frames are declared before the writer and so outlive it.
  BackgroundWriter writer(pair, [&](int fd) {
    FdSink sink(fd);
    BufferedWriter w(sink);
    for (const auto& [msg, payload] : frames) EXPECT_TRUE(write_scheduler_frame(w, msg, payload));
    ::shutdown(fd, SHUT_WR);
  });
  FdSource source(pair.b);
  BufferedReader reader(source);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Alternate the two readers: both take every known frame.
    if (i % 2 == 0) {
      auto got = read_scheduler_frame(reader);
      ASSERT_OK(got);
      const auto* m = std::get_if<SchedulerFrame::Message>(&got->value);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->message, frames[i].first);
      EXPECT_EQ(m->payload, frames[i].second);
    } else {
      auto got = read_scheduler_frame_strict(reader);
      ASSERT_OK(got);
      EXPECT_EQ(got->message, frames[i].first);
      EXPECT_EQ(got->payload, frames[i].second);
    }
  }
  auto end = read_scheduler_frame(reader);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "peer closed the connection");
}

// The three Success frames have result_len unset, 0 and 3. The first two carry no bytes, yet must
// come back as different messages. The step commit's payload is four newlines, so a reader that
// looked for line ends instead of counting bytes would lose its place.
TEST(FramesTest, ExecutorFramesRoundTrip) {
  const std::vector<std::pair<ExecutorMessage, Bytes>> frames = {
      {E{E::Hello{"ex", "python", "2.0.0", {"t"}, 2, 1, {"steps"}, std::nullopt}}, {}},
      {E{E::Heartbeat{2}}, {}},
      {E{E::TaskLog{"j", "t", "INFO", "line", 2, "L"}}, bytes_of("xy")},
      {E{E::StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 4, "L"}}, bytes_of("\n\n\n\n")},
      {E{E::Success{"j", std::nullopt, "t", 5, "L"}}, {}},
      {E{E::Success{"j", 0, "t", 5, "L"}}, {}},
      {E{E::Success{"j", 3, "t", 5, "L"}}, bytes_of("res")},
  };
  MemorySink sink;
  BufferedWriter w(sink);
  for (const auto& [msg, payload] : frames) ASSERT_TRUE(write_executor_frame(w, msg, payload));
  EXPECT_EQ(sink.flushes(), frames.size());
  MemorySource source(sink.bytes(), 3);
  BufferedReader reader(source);
  for (const auto& [msg, payload] : frames) {
    auto got = read_executor_frame(reader);
    ASSERT_OK(got);
    EXPECT_EQ(got->message, msg);
    EXPECT_EQ(got->payload, payload);
  }
  EXPECT_EQ(read_executor_frame(reader).error().kind(), FrameError::Kind::PeerClosed);
}

// An absent result_len means no payload. The heartbeat behind it could not be decoded if the
// reader had taken some of its bytes as a result.
TEST(FramesTest, SuccessWithoutLengthHasNoPayload) {
  MemorySource source(
      "{\"type\":\"success\",\"job_id\":\"j\",\"task_name\":\"t\",\"wall_time_ns\":1}\n"
      "{\"type\":\"heartbeat\",\"free_slots\":1}\n");
  BufferedReader reader(source);
  auto first = read_executor_frame(reader);
  ASSERT_OK(first);
  EXPECT_TRUE(first->payload.empty());
  auto second = read_executor_frame(reader);
  ASSERT_OK(second);
  EXPECT_EQ(second->message, E{E::Heartbeat{1}});
}

// A row fills either unrecognised or error, and an empty unrecognised selects the error branch in
// the loop.
struct LenientCase {
  std::string name;
  std::string stream;
  std::string unrecognised;  // type name expected first, empty when an error is
  std::string error;         // expected error message prefix
};

TEST(FramesTest, LenientReaderSkipsOnlyUnknownTypes) {
  const std::string next = "{\"type\":\"cancel\",\"job_id\":\"after\"}\n";
  // The skipped rows are followed by the cancel frame in next, so a wrong skip length shows up
  // there. A known type with bad fields is not skipped; its own decoding error stands. With two
  // length keys the payload length cannot be settled, and the error reported is the one about the
  // unknown variant, not the duplicate key. The payload limit holds for unknown types too:
  // 67108865 is one byte over it.
  const std::vector<LenientCase> cases = {
      {"payload_len", "{\"type\":\"job_offer\",\"payload_len\":3}\nabc" + next, "job_offer", ""},
      {"result_len", "{\"result_len\":3,\"type\":\"job_offer\"}\nabc" + next, "job_offer", ""},
      {"extra_len", "{\"type\":\"job_offer\",\"extra_len\":3,\"x\":[1]}\nabc" + next, "job_offer", ""},
      {"no length", "{\"type\":\"ping\"}\n" + next, "ping", ""},
      {"null length", "{\"type\":\"ping\",\"payload_len\":null}\n" + next, "ping", ""},
      {"positional preamble", "[\"job_offer\",2]\nab" + next, "job_offer", ""},
      {"known type with bad fields", "{\"type\":\"job\",\"id\":\"j\"}\n" + next, "",
       "malformed frame header: missing field `task_name`"},
      {"two length keys", "{\"type\":\"job_offer\",\"payload_len\":1,\"result_len\":1}\nx" + next, "",
       "malformed frame header: unknown variant `job_offer`"},
      {"preamble without type", "{\"payload_len\":1}\nx" + next, "", "malformed frame header: missing field `type`"},
      {"unknown type, oversized payload", "{\"type\":\"blob\",\"payload_len\":67108865}\n" + next, "",
       "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
      {"unknown type, stream ends in its payload", "{\"type\":\"blob\",\"payload_len\":5}\nab", "",
       "protocol I/O error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.stream, 2);
    BufferedReader reader(source);
    auto got = read_scheduler_frame(reader);
    if (c.unrecognised.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << got.error().message();
      continue;
    }
    ASSERT_OK(got);
    const auto* skipped = std::get_if<SchedulerFrame::Unrecognised>(&got->value);
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->type, c.unrecognised);
    auto after = read_scheduler_frame(reader);
    ASSERT_OK(after);
    EXPECT_EQ(std::get<SchedulerFrame::Message>(after->value).message, S{S::Cancel{"after"}});
  }
}

TEST(FramesTest, StrictReadersRefuseUnknownTypes) {
  MemorySource to_executor("{\"type\":\"job_offer\",\"payload_len\":0}\n");
  BufferedReader r1(to_executor);
  auto strict = read_scheduler_frame_strict(r1);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), FrameError::Kind::MalformedHeader);
  EXPECT_NE(strict.error().message().find("unknown variant `job_offer`"), std::string::npos);

  // This header is well formed but belongs to the other direction: the executor frame reader does
  // not know hello_ack.
  MemorySource to_scheduler("{\"type\":\"hello_ack\",\"scheduler_id\":\"s\",\"protocol_version\":1}\n");
  BufferedReader r2(to_scheduler);
  auto sched = read_executor_frame(r2);
  ASSERT_FALSE(sched);
  EXPECT_EQ(sched.error().kind(), FrameError::Kind::MalformedHeader);
  EXPECT_NE(sched.error().message().find("unknown variant `hello_ack`"), std::string::npos);

  // A blank line is a header without a value, so it counts as malformed and not as an end of
  // stream.
  MemorySource empty_line("\n");
  BufferedReader r3(empty_line);
  EXPECT_EQ(read_executor_frame(r3).error().kind(), FrameError::Kind::MalformedHeader);
}

// The declared length is checked before a payload byte is consumed, so xyz is still there to be
// read after the refusal.
TEST(FramesTest, DeclaredPayloadLimits) {
  const std::string over =
      "{\"type\":\"success\",\"job_id\":\"j\",\"result_len\":67108865,\"task_name\":\"t\",\"wall_time_ns\":1}\nxyz";
  MemorySource source(over);
  BufferedReader reader(source);
  auto got = read_executor_frame(reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "frame payload of 67108865 bytes exceeds the 67108864 byte limit");
  auto rest = reader.fill_buf();
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "xyz");
}

TEST(FramesTest, LargestJobPayloadThroughASocket) {
  SocketPair pair;
  Bytes payload(MAX_FRAME_PAYLOAD_BYTES, 0x5a);
  // Puts a newline directly after the one that ends the header, so a reader that swallowed both
  // would come up a byte short. The last byte also differs from the filling, which makes a shifted
  // end visible.
  payload.front() = '\n';
  payload.back() = 0x01;
  const S job{job_with(payload.size())};
  BackgroundWriter writer(pair, [&](int fd) {
    FdSink sink(fd);
    BufferedWriter w(sink);
    EXPECT_TRUE(write_scheduler_frame(w, job, payload));
    EXPECT_TRUE(write_scheduler_frame(w, S{S::Shutdown{}}, {}));
    ::shutdown(fd, SHUT_WR);
  });
  FdSource source(pair.b);
  BufferedReader reader(source);
  auto got = read_scheduler_frame_strict(reader);
  ASSERT_OK(got);
  EXPECT_EQ(got->message, job);
  EXPECT_TRUE(got->payload == payload);
  auto last = read_scheduler_frame_strict(reader);
  ASSERT_OK(last);
  EXPECT_EQ(last->message, S{S::Shutdown{}});
}

// A lost connection is reported by where it falls: between frames, within the header line, or
// within the payload, where 5 of 10 bytes have come.
TEST(FramesTest, StreamEndingInsideFrames) {
  const std::string header = "{\"type\":\"job_steps\",\"job_id\":\"j\",\"payload_len\":10}\n";
  struct Case {
    std::string stream;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "peer closed the connection"},
      {header.substr(0, 20), "protocol I/O error: peer closed mid-header"},
      {header + "12345", "protocol I/O error: peer closed mid-payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    SocketPair pair;
    BackgroundWriter w(pair, c.stream);
    FdSource source(pair.b);
    BufferedReader reader(source);
    auto got = read_scheduler_frame(reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // The empty stream ends between frames, which is a kind of its own and not an I/O error, so it
    // has no I/O kind to compare.
    if (!c.stream.empty()) {
      EXPECT_EQ(got.error().io_error().kind, IoError::Kind::UnexpectedEof);
    }
  }
}

// A cancel header padded with blanks to exactly `line_bytes` bytes, newline included.
std::string padded_cancel(std::size_t line_bytes, bool newline = true) {
  const std::string head = "{\"type\":\"cancel\",\"job_id\":\"j\"";
  // The 2 stands for the closing brace and the final newline or blank. The head has 29 characters,
  // so 65536 bytes need 65505 blanks. line_bytes must be at least 31, or the unsigned subtraction
  // wraps around.
  std::string line = head + std::string(line_bytes - head.size() - 2, ' ') + "}";
  if (newline) line += "\n";
  else line += " ";
  return line;
}

// Repeats the header limit with lines that do decode, so the row of exactly 65536 bytes yields a
// real message. JSON allows blanks before the closing brace, and they count toward the limit.
TEST(FramesTest, HeaderLimitThroughASocket) {
  struct Case {
    std::string name;
    std::string stream;
    std::string error;  // empty: a cancel frame is read
  };
  const std::vector<Case> cases = {
      {"largest header", padded_cancel(65536), ""},
      {"one byte too many", padded_cancel(65537), "frame header exceeds 65536 bytes"},
      {"limit reached without newline at the end", padded_cancel(65536, false), "frame header exceeds 65536 bytes"},
      {"payload over the limit", "{\"type\":\"job_steps\",\"job_id\":\"j\",\"payload_len\":67108865}\n",
       "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    BackgroundWriter w(pair, c.stream);
    FdSource source(pair.b);
    BufferedReader reader(source);
    auto got = read_scheduler_frame(reader);
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(std::get<SchedulerFrame::Message>(got->value).message, S{S::Cancel{"j"}});
      // Nothing may be left of the long line, so the next read has to meet the end of the stream.
      EXPECT_EQ(read_scheduler_frame(reader).error().kind(), FrameError::Kind::PeerClosed);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(FramesTest, WriterRefusalsLeaveTheStreamUsable) {
  // A header encodes to 65535 bytes (plus the newline) when its metadata has
  // this many characters; one more and no reader would take it.
  const std::size_t base = encode_scheduler_header(S{job_with(0, "")}).size();
  // base already counts the key and quotes of an empty metadata, and an m needs no escape, so each
  // one adds a byte. If base were 300, 65235 characters would fit and 65236 would not.
  const std::string fits(65535 - base, 'm');
  const std::string too_long(65536 - base, 'm');
  ASSERT_EQ(encode_scheduler_header(S{job_with(0, fits)}).size(), 65535u);

  struct Case {
    std::string name;
    SchedulerMessage msg;
    Bytes payload;
    std::string error;
  };
  // The rows meet three checks: payload size against the header, header size, and the encoding of
  // the text. The byte 0xff cannot occur in UTF-8, and the writer reports it as a malformed header
  // although nothing was read.
  const std::vector<Case> cases = {
      {"short payload", S{job_with(10)}, Bytes(9, 1), "frame declared 10 payload bytes but 9 were supplied"},
      {"payload on a cancel", S{S::Cancel{"j"}}, Bytes(2, 1), "frame declared 0 payload bytes but 2 were supplied"},
      {"payload on a shutdown", S{S::Shutdown{}}, Bytes(1, 1), "frame declared 0 payload bytes but 1 were supplied"},
      {"header too long to read back", S{job_with(0, too_long)}, {}, "frame header exceeds 65536 bytes"},
      {"text that is not UTF-8", S{S::Cancel{"j\xff"}}, {}, "malformed frame header: "},
  };
  MemorySink sink;
  // One writer serves the refused rows and the good frames after them. Bytes left in its buffer by
  // a refusal would come out ahead of the first good frame and spoil the reading below.
  BufferedWriter w(sink);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_scheduler_frame(w, c.msg, c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(sink.bytes(), "");
  }
  ASSERT_TRUE(write_scheduler_frame(w, S{job_with(0, fits)}, {}));
  ASSERT_TRUE(write_scheduler_frame(w, S{S::Shutdown{}}, {}));
  MemorySource source(sink.bytes());
  BufferedReader reader(source);
  auto big = read_scheduler_frame(reader);
  ASSERT_OK(big);
  EXPECT_EQ(std::get<SchedulerFrame::Message>(big->value).message, S{job_with(0, fits)});
  auto last = read_scheduler_frame(reader);
  ASSERT_OK(last);

  MemorySink esink;
  BufferedWriter ew(esink);
  auto mismatch = write_executor_frame(ew, E{E::Heartbeat{1}}, bytes_of("abc"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "frame declared 0 payload bytes but 3 were supplied");
  auto short_result = write_executor_frame(ew, E{E::Success{"j", 5, "t", 1, std::nullopt}}, bytes_of("abcd"));
  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.error().message(), "frame declared 5 payload bytes but 4 were supplied");
  EXPECT_EQ(esink.bytes(), "");
  // The refused message is accepted once its payload has the declared five bytes. The sink then
  // holds this frame alone, so the two refusals before it left nothing in the buffer.
  ASSERT_TRUE(write_executor_frame(ew, E{E::Success{"j", 5, "t", 1, std::nullopt}}, bytes_of("abcde")));
  EXPECT_EQ(esink.bytes(),
            "{\"type\":\"success\",\"job_id\":\"j\",\"result_len\":5,\"task_name\":\"t\",\"wall_time_ns\":1}\nabcde");
}

}  // namespace
}  // namespace kestal::protocol
