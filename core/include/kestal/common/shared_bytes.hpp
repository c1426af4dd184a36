// Immutable bytes that every copy shares: copying a SharedBytes never copies
// its bytes. Used for job payloads, which may be tens of megabytes and travel
// through several records (request, job, insert row, bound value, reply)
// before they are stored or run.
//
// The bytes are either owned (made from a Bytes, moved in without a copy) or
// borrowed from an owner object kept alive by the shared pointer (the Python
// binding lends a Python bytes object this way). `owner_tag` lets the code that
// lent a buffer recognise its own owner again (to hand back the very object
// instead of a copy); null for owned bytes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestal {

using Bytes = std::vector<std::uint8_t>;

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the vector's buffer (no copy when moved in).
  SharedBytes(Bytes b)  // NOLINT(google-explicit-constructor): a Bytes is a valid payload
  {
    if (!b.empty()) adopt(std::make_shared<const Bytes>(std::move(b)));
  }
  SharedBytes(std::initializer_list<std::uint8_t> il) {
    if (il.size() != 0) adopt(std::make_shared<const Bytes>(il));
  }
  // Bytes that `owner` keeps alive; `tag` identifies the kind of owner.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view, const void* tag)
      : owner_(std::move(owner)), data_(view.data()), size_(view.size()), tag_(tag) {
    if (size_ == 0) *this = SharedBytes();
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> view() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return view(); }  // NOLINT(google-explicit-constructor)
  // A copy of the bytes the caller owns.
  Bytes to_bytes() const { return Bytes(begin(), end()); }
  void clear() { *this = SharedBytes(); }

  const void* owner_tag() const { return tag_; }
  const void* owner() const { return owner_.get(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && (a.data_ == b.data_ || std::equal(a.begin(), a.end(), b.begin()));
  }
  friend bool operator==(const SharedBytes& a, const Bytes& b) {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void adopt(std::shared_ptr<const Bytes> owned) {
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
  }

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  const void* tag_ = nullptr;
};

// Fresh storage for `n` bytes that the caller fills through `data` and then
// shares. A program may install a provider for large buffers (the Python
// binding makes them Python bytes objects, so that handing a payload to Python
// copies nothing); a provider that declines, or none, gives a vector.
struct SharedBytesBuffer {
  SharedBytes bytes;
  std::uint8_t* data = nullptr;
};
// Returns false to decline; on success `out` holds the storage and `data`
// points at its first byte.
using SharedBytesProvider = bool (*)(std::size_t n, SharedBytes& out, std::uint8_t*& data);
// Buffers below this size always come from a vector.
inline constexpr std::size_t kSharedBytesProviderMin = std::size_t{1} << 20;
inline std::atomic<SharedBytesProvider> shared_bytes_provider{nullptr};

inline SharedBytesBuffer allocate_shared_bytes(std::size_t n) {
  SharedBytesBuffer b;
  if (n >= kSharedBytesProviderMin) {
    if (auto provider = shared_bytes_provider.load(std::memory_order_acquire); provider && provider(n, b.bytes, b.data))
      return b;
  }
  auto owned = std::make_shared<Bytes>(n);
  b.data = owned->data();
  b.bytes = SharedBytes(std::shared_ptr<const void>(owned), std::span<const std::uint8_t>(owned->data(), n), nullptr);
  return b;
}

}  // namespace kestal
