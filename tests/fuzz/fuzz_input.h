// A fuzz input read front to back; reads past its end give zeros.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvix::fuzzing {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - std::min(at_, size_); }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The next sizeof(T) bytes as a T, in the machine's byte order.
  template <typename T>
  T value() {
    uint8_t raw[sizeof(T)] = {};
    for (auto& b : raw) b = byte();
    T v;
    std::memcpy(&v, raw, sizeof(T));
    return v;
  }
  // Up to n bytes, fewer at the end.
  std::vector<uint8_t> take(size_t n) {
    n = std::min(n, left());
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace corvix::fuzzing
