/*
 * Packs groups of pairs into deflated blocks and unpacks them again. BlockEncoder::add() appends
 * each group to parallel columns (time delta, code delta, length, flag) and stores its pairs in
 * full when compact() finds that they could not be rebuilt. take() lays the columns out one after
 * another, adds the explicit pairs and a copy of the head's values, and compresses the lot.
 * decodeBlock() walks the same layout and repeats the same floating-point steps, so layout and
 * arithmetic must change on both sides together.
 */
#include "codec.hpp"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace record::store {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the block codec copies little-endian arrays as they are in memory");

constexpr unsigned char kExplicit = 1;
// Only valid together with kExplicit; the decoder refuses it alone.
constexpr unsigned char kOpen = 2;

// Folds the sign into the lowest bit so that small deltas of either sign give small numbers: 0,
// -1, 1, -2 become 0, 1, 2, 3. The value must fit in 32 signed bits, which fitsDelta() checks
// beforehand.
std::uint32_t zig(std::int64_t v) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) << 1) ^
                                      static_cast<std::uint64_t>(v >> 63));
}

std::int64_t unzig(std::uint32_t z) {
    return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
}

bool fitsDelta(std::int64_t from, std::int64_t to) {
    std::int64_t d = 0;
    // Checked for overflow because the two values may lie further apart than 64 signed bits can
    // express.
    if (__builtin_sub_overflow(to, from, &d)) return false;
    return d >= std::numeric_limits<std::int32_t>::min() &&
           d <= std::numeric_limits<std::int32_t>::max();
}

// Compares bits rather than values: 0.0 and -0.0 differ here, and a NaN equals a NaN of the same
// bits.
bool same(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The values as byte planes: all lowest bytes, then the next, ...
void appendPlanes(std::vector<unsigned char> &out, const std::vector<std::uint32_t> &v) {
    // Byte b of value i lands at b * n + i, so 0x0102 and 0x0304 become 02 04 01 03 00 00 00 00.
    // The high bytes of small deltas form runs of zeros, which deflate well.
    const std::size_t n = v.size();
    const std::size_t at = out.size();
    out.resize(at + 4 * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t b = 0; b < 4; ++b)
            out[at + b * n + i] = static_cast<unsigned char>(v[i] >> (8 * b));
}

std::uint32_t fromPlanes(const unsigned char *p, std::size_t n, std::size_t i) {
    return static_cast<std::uint32_t>(p[i]) | static_cast<std::uint32_t>(p[n + i]) << 8 |
           static_cast<std::uint32_t>(p[2 * n + i]) << 16 |
           static_cast<std::uint32_t>(p[3 * n + i]) << 24;
}

// Inflates all of data into exactly `size` bytes at most; the length it gave.
std::vector<unsigned char> inflateAll(std::span<const unsigned char> data, std::size_t most) {
    std::vector<unsigned char> out(most);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw DamagedBlock("zlib cannot start");
    z.next_in = const_cast<unsigned char *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // One call has to finish the stream, since the buffer already has the largest size allowed.
    // Input left over after the stream's end counts as damage too.
    const int r = inflate(&z, Z_FINISH);
    const std::size_t got = out.size() - z.avail_out;
    const bool allInput = z.avail_in == 0;
    inflateEnd(&z);
    if (r != Z_STREAM_END || !allInput)
        throw DamagedBlock(
            r == Z_BUF_ERROR ? "its data holds more than its row says"
                             : "its data does not inflate (zlib: " +
                                   std::string(r == Z_DATA_ERROR ? "bad data" : "cut short") + ")");
    out.resize(got);
    return out;
}

// The columns of the row again, inside the data's checksum: a row whose
// columns were damaged does not decode into other pairs.
constexpr std::size_t kTrailer = 48;

struct Trailer {
    std::int64_t baseTime, baseCode;
    double prevTime, prevCurrent, firstTime, lastTime;
};

// A missing previous pair is written as NaN. That still matches on reading because the trailers
// are compared byte by byte, not as numbers.
Trailer trailerOf(const BlockHead &h) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    return {h.baseTime,  h.baseCode, h.prev ? h.prev->time : none, h.prev ? h.prev->current : none,
            h.firstTime, h.lastTime};
}

void appendTrailer(std::vector<unsigned char> &raw, const BlockHead &h) {
    const Trailer t = trailerOf(h);
    unsigned char bytes[kTrailer];
    // Copied field by field at fixed offsets, since this order is the stored format; six fields of
    // 8 bytes make up kTrailer.
    std::memcpy(bytes, &t.baseTime, 8);
    std::memcpy(bytes + 8, &t.baseCode, 8);
    std::memcpy(bytes + 16, &t.prevTime, 8);
    std::memcpy(bytes + 24, &t.prevCurrent, 8);
    std::memcpy(bytes + 32, &t.firstTime, 8);
    std::memcpy(bytes + 40, &t.lastTime, 8);
    raw.insert(raw.end(), bytes, bytes + kTrailer);
}

bool trailerMatches(const unsigned char *bytes, const BlockHead &h) {
    std::vector<unsigned char> want;
    appendTrailer(want, h);
    return std::memcmp(bytes, want.data(), kTrailer) == 0;
}

}  // namespace

// Tells whether the decoder could rebuild the group from its last pair and the pair before it, and
// if so gives that last pair as whole time and code. It changes no state; add() does that
// afterwards.
bool BlockEncoder::compact(std::span<const double> pairs, std::int64_t &time,
                           std::int64_t &code) const {
    const std::size_t n = pairs.size() / 2;
    const double t = pairs[2 * n - 2];
    const double v = pairs[2 * n - 1];
    // The negated comparison turns NaN away as well; whole numbers below 2^52 convert to an
    // integer and back without loss.
    if (!(std::fabs(t) < 0x1p52) || t != std::floor(t)) return false;
    if (!(std::fabs(v) < 1e12)) return false;
    // The code is the current in thousandths. 12.345 becomes 12345 and divides back to the same
    // double, while 0.1234 becomes 123, gives 0.123 and is refused.
    const auto k = static_cast<std::int64_t>(std::llround(v * 1000));
    if (!same(static_cast<double>(k) / 1000.0, v)) return false;
    time = static_cast<std::int64_t>(t);
    code = k;
    // The first compact group of a block sets the base itself, so it has no delta that must fit.
    if (based_ && (!fitsDelta(lastTime_, time) || !fitsDelta(lastCode_, code))) return false;
    // A single pair is described by its time and code alone and needs no pair before it.
    if (n == 1) return true;
    if (!prev_ || n > std::numeric_limits<std::uint32_t>::max()) return false;
    // The library's interpolation: a running sum of the step, the last pair
    // the sample's own current.
    const double step = (v - prev_->current) / static_cast<double>(n);
    // Adds the step up just as decodeBlock() does, because another order of operations could round
    // differently. The times must follow the previous pair without a hole: after 100, a group of 4
    // needs 101 to 104.
    double running = prev_->current;
    for (std::size_t j = 0; j < n; ++j) {
        running += step;
        if (!same(pairs[2 * j], prev_->time + static_cast<double>(j + 1))) return false;
        if (!same(pairs[2 * j + 1], j + 1 == n ? v : running)) return false;
    }
    return true;
}

void BlockEncoder::add(std::span<const double> pairs, bool open) {
    const std::size_t n = pairs.size() / 2;
    if (n == 0) return;
    // Saved before prev_ moves on, since the decoder needs the pair from before the block's first
    // group.
    if (flags_.empty()) {
        blockPrev_ = prev_;
        firstTime_ = pairs[0];
    }
    std::int64_t time = 0, code = 0;
    if (!open && n <= std::numeric_limits<std::uint32_t>::max() && compact(pairs, time, code)) {
        // The first compact group becomes the base, so its own deltas are 0: times 1004 and 1008
        // give base 1004 and deltas 0 and 4.
        if (!based_) {
            baseTime_ = lastTime_ = time;
            baseCode_ = lastCode_ = code;
            based_ = true;
        }
        dt_.push_back(zig(time - lastTime_));
        dv_.push_back(zig(code - lastCode_));
        lastTime_ = time;
        lastCode_ = code;
        flags_.push_back(0);
    } else {
        // Zeros keep the columns aligned by group number and leave the decoder's running time and
        // code where they were.
        dt_.push_back(0);
        dv_.push_back(0);
        flags_.push_back(open ? kExplicit | kOpen : kExplicit);
        extra_.insert(extra_.end(), pairs.begin(), pairs.end());
    }
    span_.push_back(static_cast<std::uint32_t>(n));
    // Updated for explicit groups too, since the next group may interpolate from this one's last
    // pair.
    prev_ = PairPoint{pairs[2 * n - 2], pairs[2 * n - 1]};
    lastPairTime_ = pairs[2 * n - 2];
    pairs_ += n;
}

EncodedBlock BlockEncoder::take(int level) {
    EncodedBlock b;
    const std::size_t n = flags_.size();
    // The head has to be taken before the resets below; prev_ is left alone there, so the next
    // block can interpolate from this one's last pair.
    b.head = {firstTime_, lastPairTime_, n, pairs_, baseTime_, baseCode_, blockPrev_};
    std::vector<unsigned char> raw;
    // Each group costs 13 bytes, three 4-byte columns and a flag, and each explicit double 8 more.
    raw.reserve(13 * n + 8 * extra_.size());
    appendPlanes(raw, dt_);
    appendPlanes(raw, dv_);
    appendPlanes(raw, span_);
    raw.insert(raw.end(), flags_.begin(), flags_.end());
    const std::size_t at = raw.size();
    raw.resize(at + 8 * extra_.size());
    if (!extra_.empty()) std::memcpy(raw.data() + at, extra_.data(), 8 * extra_.size());
    appendTrailer(raw, b.head);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    b.data.resize(size);
    // size goes in as the room available and comes back as the length used, hence the second
    // resize.
    if (compress2(b.data.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
        throw std::runtime_error("zlib cannot compress a block");
    b.data.resize(size);
    dt_.clear();
    dv_.clear();
    span_.clear();
    flags_.clear();
    extra_.clear();
    based_ = false;
    baseTime_ = baseCode_ = 0;
    pairs_ = 0;
    return b;
}

// Checks sizes and trailer before touching the caller's vectors, then rebuilds group by group. A
// throw from within the loop or after it leaves a part of the block in pairs and ends.
void decodeBlock(const BlockHead &head, std::span<const unsigned char> data,
                 std::vector<double> &pairs, std::vector<unsigned char> &ends) {
    const std::uint64_t n = head.groups;
    // Each group has at least one pair. The limit on pairs also bounds the memory asked for below,
    // before any data has been read.
    if (n == 0 || head.pairs < n || head.pairs > kMaxBlockPairs)
        throw DamagedBlock("its counts of groups and pairs do not fit together");
    // The largest case is every pair stored in full, at 16 bytes each on top of the columns.
    std::vector<unsigned char> raw =
        inflateAll(data, static_cast<std::size_t>(13 * n + 16 * head.pairs + kTrailer));
    if (raw.size() < 13 * n + kTrailer || (raw.size() - 13 * n - kTrailer) % 16 != 0)
        throw DamagedBlock("its data is not as long as its groups need");
    if (!trailerMatches(raw.data() + raw.size() - kTrailer, head))
        throw DamagedBlock("its row's columns are not the ones its data was written with");
    raw.resize(raw.size() - kTrailer);
    const unsigned char *dt = raw.data();
    const unsigned char *dv = dt + 4 * n;
    const unsigned char *span = dv + 4 * n;
    const unsigned char *flags = span + 4 * n;
    const unsigned char *extra = flags + n;
    // What remains after the columns is explicit pairs; the check above made sure it divides
    // evenly.
    const std::size_t extraPairs = (raw.size() - 13 * n) / 16;
    std::size_t extraAt = 0;
    pairs.clear();
    ends.clear();
    pairs.reserve(2 * head.pairs);
    ends.reserve(head.pairs);
    auto time = static_cast<std::uint64_t>(head.baseTime);
    auto code = static_cast<std::uint64_t>(head.baseCode);
    std::optional<PairPoint> prev = head.prev;
    for (std::size_t i = 0; i < n; ++i) {
        // Wrapping arithmetic: damaged deltas give wrong numbers, not undefined ones.
        time += static_cast<std::uint64_t>(unzig(fromPlanes(dt, n, i)));
        code += static_cast<std::uint64_t>(unzig(fromPlanes(dv, n, i)));
        const std::uint32_t s = fromPlanes(span, n, i);
        const unsigned char f = flags[i];
        // Bounding the length by the pairs still expected keeps a damaged span from growing the
        // output past the head's count.
        if (s == 0 || s > head.pairs - ends.size() || (f & ~(kExplicit | kOpen)) != 0 || f == kOpen)
            throw DamagedBlock("group " + std::to_string(i) + " is not a group");
        if (f & kExplicit) {
            if (s > extraPairs - extraAt)
                throw DamagedBlock("its explicit pairs are fewer than its groups need");
            for (std::uint32_t j = 0; j < s; ++j, ++extraAt) {
                double p[2];
                std::memcpy(p, extra + 16 * extraAt, 16);
                pairs.push_back(p[0]);
                pairs.push_back(p[1]);
                // Only the last pair of a group is a sample's own, and an open group has none.
                ends.push_back(j + 1 == s && !(f & kOpen) ? 1 : 0);
            }
        } else {
            const double t = static_cast<double>(static_cast<std::int64_t>(time));
            const double v = static_cast<double>(static_cast<std::int64_t>(code)) / 1000.0;
            if (s > 1) {
                if (!prev) throw DamagedBlock("an interpolated group has no pair before it");
                const double step = (v - prev->current) / static_cast<double>(s);
                double running = prev->current;
                // Computes all pairs but the last, which comes from the columns. From time 100 at
                // 10, a group of 4 with code 12000 has step 0.5 and gives 10.5, 11 and 11.5 at 101
                // to 103, then 12.
                for (std::uint32_t j = 0; j + 1 < s; ++j) {
                    running += step;
                    pairs.push_back(prev->time + static_cast<double>(j + 1));
                    pairs.push_back(running);
                    ends.push_back(0);
                }
            }
            pairs.push_back(t);
            pairs.push_back(v);
            ends.push_back(1);
        }
        prev = PairPoint{pairs[pairs.size() - 2], pairs.back()};
    }
    // Explicit pairs that no group claimed are damage as well, even when the total is right.
    if (ends.size() != head.pairs || extraAt != extraPairs)
        throw DamagedBlock("its pairs are not as many as its row says");
    if (pairs.front() != head.firstTime || pairs[pairs.size() - 2] != head.lastTime)
        throw DamagedBlock("its pairs do not span the times its row gives");
}

}  // namespace record::store
