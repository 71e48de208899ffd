// SPDX-License-Identifier: MIT
// Reading a fuzzer's input as a stream of small decisions followed by payloads.
// Every read past the end yields zeros (or an empty span), so a target never needs to check
// the remaining length before it asks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace fuzz {

class fuzz_input {
public:
    fuzz_input(const uint8_t* data, size_t size) : m_pData(data), m_nSize(size) {}

    size_t Remaining() const { return m_nSize - m_nPos; }
    bool Empty() const { return m_nPos >= m_nSize; }

    template <typename T>
    T Take() {
        T value{};
        size_t n = std::min(sizeof(T), Remaining());
        if (n > 0) std::memcpy(&value, m_pData + m_nPos, n);
        m_nPos += n;
        return value;
    }
    uint8_t Byte() { return Take<uint8_t>(); }
    bool Bool() { return (Byte() & 1) != 0; }
    // A value in [lo, hi].
    uint32_t Range(uint32_t lo, uint32_t hi) {
        uint32_t span = hi - lo + 1;
        uint32_t raw = Take<uint32_t>();
        return span == 0 ? raw : lo + raw % span;
    }
    // Up to `n` bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t n) {
        n = std::min(n, Remaining());
        std::vector<uint8_t> out(m_pData + m_nPos, m_pData + m_nPos + n);
        m_nPos += n;
        return out;
    }
    // A length-prefixed chunk: one length byte scaled by `unit`, then that many bytes.
    std::vector<uint8_t> Chunk(size_t unit = 1) { return Bytes(size_t(Byte()) * unit); }
    std::string String(size_t maxLen) {
        std::vector<uint8_t> b = Bytes(std::min<size_t>(Byte(), maxLen));
        return std::string(b.begin(), b.end());
    }
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
};

}  // namespace fuzz
}  // namespace qv
