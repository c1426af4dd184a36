#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kestal/common/json.hpp"
#include "kestal/common/shared_bytes.hpp"

namespace kestal {
namespace {

TEST(SharedBytesTest, CopiesShareOneBufferThatOutlivesTheFirstOwner) {
  Bytes v(3 << 20, 7);
  const std::uint8_t* before = v.data();
  SharedBytes a(std::move(v));
  EXPECT_EQ(a.data(), before) << "a moved vector keeps its buffer";
  {
    SharedBytes b = a;
    EXPECT_EQ(b.data(), a.data());
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.size(), std::size_t{3} << 20);
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(b[b.size() - 1], 7);
  }
}

TEST(SharedBytesTest, LentBytesKeepTheirOwnerAliveAndReportItsTag) {
  static constexpr char kTag = 0;
  auto owner = std::make_shared<Bytes>(Bytes{1, 2, 3});
  std::weak_ptr<Bytes> watch = owner;
  SharedBytes lent(owner, std::span<const std::uint8_t>(owner->data(), 2), &kTag);
  owner.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(lent, (Bytes{1, 2}));
  EXPECT_EQ(lent.owner_tag(), &kTag);
  EXPECT_EQ(lent.owner(), watch.lock().get());
  EXPECT_EQ(SharedBytes(Bytes{1, 2}).owner_tag(), nullptr);
  lent.clear();
  EXPECT_TRUE(watch.expired());
}

TEST(SharedBytesTest, EqualityComparesContentsWhateverTheBuffer) {
  struct Case {
    SharedBytes a;
    Bytes b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {SharedBytes(Bytes{}), {}, true},
      {{0, 255}, {0, 255}, true},
      {{0, 255}, {0, 254}, false},
      {{0, 255}, {0}, false},
      {{}, {0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a == SharedBytes(c.b), c.equal);
  }
}

TEST(SharedBytesTest, AJsonDocumentReadsAndWritesTheArrayForm) {
  SharedBytes v;
  json::Reader r("[0,9,10,99,100,255]");
  ASSERT_TRUE(json::read_value(r, v).has_value());
  EXPECT_EQ(v, (Bytes{0, 9, 10, 99, 100, 255}));
  std::string out;
  json::write_value(out, v);
  EXPECT_EQ(out, "[0,9,10,99,100,255]");
  out.clear();
  json::write_value(out, SharedBytes{});
  EXPECT_EQ(out, "[]");
  json::Reader bad("[256]");
  EXPECT_FALSE(json::read_value(bad, v).has_value());
}

// The provider serves large buffers only; when it declines, or for small
// ones, the buffer is an owned vector.
bool g_decline = false;
int g_calls = 0;
bool counting_provider(std::size_t n, SharedBytes& out, std::uint8_t*& data) {
  ++g_calls;
  if (g_decline) return false;
  static constexpr char kTag = 0;
  auto owned = std::make_shared<Bytes>(n);
  data = owned->data();
  out = SharedBytes(owned, std::span<const std::uint8_t>(owned->data(), n), &kTag);
  return true;
}

TEST(SharedBytesTest, AllocationGoesToTheProviderForLargeBuffersOnly) {
  shared_bytes_provider.store(counting_provider);
  struct Case {
    std::size_t n;
    bool decline;
    int calls;
    bool tagged;
  };
  const Case cases[] = {
      {16, false, 0, false},
      {kSharedBytesProviderMin - 1, false, 0, false},
      {kSharedBytesProviderMin, false, 1, true},
      {kSharedBytesProviderMin, true, 1, false},
  };
  for (const auto& c : cases) {
    g_calls = 0;
    g_decline = c.decline;
    SharedBytesBuffer b = allocate_shared_bytes(c.n);
    ASSERT_EQ(b.bytes.size(), c.n);
    EXPECT_EQ(b.data, b.bytes.data());
    b.data[c.n - 1] = 42;
    EXPECT_EQ(b.bytes[c.n - 1], 42);
    EXPECT_EQ(g_calls, c.calls) << c.n;
    EXPECT_EQ(b.bytes.owner_tag() != nullptr, c.tagged) << c.n;
  }
  shared_bytes_provider.store(nullptr);
}

}  // namespace
}  // namespace kestal
