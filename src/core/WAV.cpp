/*
 * Writes and reads 16-bit mono PCM in a WAV file with a fixed 44-byte header. The writer checks
 * its limits first, fills a header array field by field and then joins header and samples in one
 * buffer. The reader checks the length and tags before it trusts the size field, and copies the
 * samples out.
 */
#include "core/WAV.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ovra::WAV {

namespace {

constexpr size_t headerSize = 44;

using Header = std::array<uint8_t, headerSize>;

// Least significant byte first, whatever the host's byte order: 44100 is 0xAC44 and is stored as
// 44 AC 00 00.
void put32(Header& h, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) h[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put16(Header& h, size_t offset, uint16_t value) {
    h[offset] = static_cast<uint8_t>(value & 0xFF);
    h[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// The array type admits only four-letter literals; the fifth char is the terminator and is not
// written.
void putTag(Header& h, size_t offset, const char (&tag)[5]) {
    std::memcpy(h.data() + offset, tag, 4);
}

// Does no bounds check: the caller must have made sure that offset + 4 bytes exist. Each byte is
// widened before shifting so that the top one does not shift into a sign bit.
uint32_t get32(const Bytes& in, size_t offset) {
    return static_cast<uint32_t>(in[offset]) | static_cast<uint32_t>(in[offset + 1]) << 8 |
           static_cast<uint32_t>(in[offset + 2]) << 16 |
           static_cast<uint32_t>(in[offset + 3]) << 24;
}

bool hasTag(const Bytes& in, size_t offset, const char (&tag)[5]) {
    return std::memcmp(in.data() + offset, tag, 4) == 0;
}

}  // namespace

Bytes pcm16Mono(int64_t sampleRate, const Bytes& pcm) {
    if (sampleRate < 0 || sampleRate > maxSampleRate) {
        throw std::invalid_argument("WAV sample rate out of range: " + std::to_string(sampleRate));
    }
    if (pcm.size() > maxPCMBytes) {
        throw std::invalid_argument("WAV data too large: " + std::to_string(pcm.size()) + " bytes");
    }
    const auto n = static_cast<uint32_t>(pcm.size());
    const auto rate = static_cast<uint32_t>(sampleRate);
    Header h{};
    putTag(h, 0, "RIFF");
    // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36. At maxPCMBytes the sum is
    // 4294967259 + 36 = 4294967295, the last value that fits.
    put32(h, 4, 36 + n);
    putTag(h, 8, "WAVE");
    putTag(h, 12, "fmt ");
    put32(h, 16, 16);
    put16(h, 20, 1);  // integer PCM
    put16(h, 22, 1);  // mono
    put32(h, 24, rate);
    // Bytes per second, at 2 bytes per sample; maxSampleRate doubled is 4294967294 and still fits.
    put32(h, 28, rate * 2);
    put16(h, 32, 2);
    put16(h, 34, 16);
    putTag(h, 36, "data");
    put32(h, 40, n);
    // Allocated once at its final size.
    Bytes out(headerSize + pcm.size());
    std::memcpy(out.data(), h.data(), headerSize);
    if (!pcm.empty()) std::memcpy(out.data() + headerSize, pcm.data(), pcm.size());
    return out;
}

std::optional<Contents> parsePCM16Mono(const Bytes& file) {
    if (file.size() < headerSize) return std::nullopt;
    if (!hasTag(file, 0, "RIFF") || !hasTag(file, 8, "WAVE")) return std::nullopt;
    const uint32_t rate = get32(file, 24);
    // 64-bit arithmetic: 44 + a 32-bit size cannot wrap.
    const uint64_t dataSize = get32(file, 40);
    // The length check above keeps this subtraction from wrapping. Bytes after the announced data
    // are ignored.
    if (file.size() - headerSize < dataSize) return std::nullopt;
    const auto begin = file.begin() + headerSize;
    return Contents{rate, Bytes(begin, begin + static_cast<ptrdiff_t>(dataSize))};
}

}  // namespace ovra::WAV
