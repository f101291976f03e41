#include "zero_runs.h"

#include <cstdint>
#include <cstring>

namespace hydnc {

namespace {

// Bits go out from the least significant one up, as deflate packs them.
class BitWriter {
 public:
  explicit BitWriter(std::vector<unsigned char>* out) : out_(out) {}
  void bits(uint32_t value, int count) {
    acc_ |= static_cast<uint64_t>(value) << filled_;
    filled_ += count;
    while (filled_ >= 8) {
      out_->push_back(static_cast<unsigned char>(acc_));
      acc_ >>= 8;
      filled_ -= 8;
    }
  }
  void flush() {
    if (filled_ > 0) bits(0, 8 - filled_);
  }

 private:
  std::vector<unsigned char>* out_;
  uint64_t acc_ = 0;
  int filled_ = 0;
};

// The fixed Huffman codes of the 288 literal/length symbols (RFC 1951,
// 3.2.6), reversed once for the bit order.
struct FixedCodes {
  uint16_t reversed[288];
  uint8_t length[288];
  FixedCodes() {
    for (unsigned s = 0; s < 288; ++s) {
      uint32_t code;
      int len;
      if (s < 144) code = 0x30 + s, len = 8;
      else if (s < 256) code = 0x190 + (s - 144), len = 9;
      else if (s < 280) code = s - 256, len = 7;
      else code = 0xC0 + (s - 280), len = 8;
      uint32_t r = 0;
      for (int i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
      reversed[s] = static_cast<uint16_t>(r);
      length[s] = static_cast<uint8_t>(len);
    }
  }
};

void symbol(BitWriter& w, unsigned s) {
  static const FixedCodes codes;
  w.bits(codes.reversed[s], codes.length[s]);
}

// A copy of `length` bytes (3 to 258) from the byte before: its length
// symbol and extra bits, then distance code 0 (distance 1), five bits.
void copy_previous(BitWriter& w, unsigned length) {
  if (length == 258) {
    symbol(w, 285);
  } else if (length <= 10) {
    symbol(w, 257 + (length - 3));
  } else {
    // Lengths 11 to 257 come in groups of four codes, each group with one
    // extra bit more than the one before.
    unsigned extra = 1, base = 11, code = 265;
    while (length >= base + (4u << extra)) {
      base += 4u << extra;
      code += 4;
      ++extra;
    }
    const unsigned offset = length - base;
    symbol(w, code + (offset >> extra));
    w.bits(offset & ((1u << extra) - 1), static_cast<int>(extra));
  }
  w.bits(0, 5);  // distance code 0 reversed is still 0
}

constexpr uint32_t kAdlerModulus = 65521;

}  // namespace

void deflate_zero_runs(const unsigned char* data, size_t n, std::vector<unsigned char>* out) {
  out->clear();
  out->reserve(n / 64 + 64);
  // The zlib header: deflate with a 32 kB window, no dictionary, and the
  // check bits that make the two bytes a multiple of 31.
  out->push_back(0x78);
  out->push_back(0x01);
  BitWriter w(out);
  w.bits(1, 1);  // the last block
  w.bits(1, 2);  // fixed Huffman codes
  // Adler-32 of the data: a run of z zeros leaves the sum a as it is and
  // adds z * a to b.
  uint64_t a = 1, b = 0;
  size_t i = 0;
  while (i < n) {
    if (data[i] != 0) {
      symbol(w, data[i]);
      a = (a + data[i]) % kAdlerModulus;
      b = (b + a) % kAdlerModulus;
      ++i;
      continue;
    }
    // The run of zeros from i, eight bytes at a time where it can.
    size_t end = i + 1;
    while (end + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, data + end, 8);
      if (word != 0) break;
      end += 8;
    }
    while (end < n && data[end] == 0) ++end;
    const size_t run = end - i;
    b = (b + (run % kAdlerModulus) * a) % kAdlerModulus;
    // The first zero is a literal, the rest copies of the byte before;
    // one or two left over are literals too.
    symbol(w, 0);
    size_t left = run - 1;
    while (left >= 3) {
      const size_t len = left >= 258 ? 258 : left;
      copy_previous(w, static_cast<unsigned>(len));
      left -= len;
    }
    for (; left > 0; --left) symbol(w, 0);
    i = end;
  }
  symbol(w, 256);  // the end of the block
  w.flush();
  const uint32_t adler = static_cast<uint32_t>((b << 16) | a);
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(adler >> shift));
}

}  // namespace hydnc
