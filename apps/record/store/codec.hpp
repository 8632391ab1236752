// The sample blocks of a store (docs/recording-store.md, "The block codec"):
// the pairs of whole instrument samples, each sample's group written as its
// time and current code alone when the library's interpolation gives its
// pairs back bit for bit, and as the pairs themselves otherwise, so that what
// is read back is always exactly what was handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace record::store {

// A block that does not decode: the text says what is wrong with it.
struct DamagedBlock : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PairPoint {
    double time = 0;
    double current = 0;
};

// The columns of a block's row beside its data.
struct BlockHead {
    double firstTime = 0;
    double lastTime = 0;
    std::uint64_t groups = 0;
    std::uint64_t pairs = 0;
    std::int64_t baseTime = 0;
    std::int64_t baseCode = 0;
    std::optional<PairPoint> prev;  // the pair before the block's first group
};

struct EncodedBlock {
    BlockHead head;
    std::vector<unsigned char> data;  // deflated
};

// Builds blocks group by group; keeps the pair before the next group across
// blocks, so that each block decodes on its own.
class BlockEncoder {
  public:
    // Adds one group: pairs (time, µA interleaved) ending with a sample's own
    // pair, unless open (a group cut off by the end of the recording or a gap).
    void add(std::span<const double> pairs, bool open);
    // No pair before the next group: what follows a gap starts afresh.
    void forgetPrevious() { prev_.reset(); }
    std::size_t groups() const { return flags_.size(); }
    std::uint64_t pairs() const { return pairs_; }
    // The block of the groups added since the last take; empty() first.
    bool empty() const { return flags_.empty(); }
    EncodedBlock take(int level = 6);

  private:
    bool compact(std::span<const double> pairs, std::int64_t &time, std::int64_t &code) const;

    std::optional<PairPoint> prev_;       // the last pair added
    std::optional<PairPoint> blockPrev_;  // prev_ when the block began
    std::vector<std::uint32_t> dt_, dv_, span_;
    std::vector<unsigned char> flags_;
    std::vector<double> extra_;
    std::int64_t baseTime_ = 0, baseCode_ = 0;
    std::int64_t lastTime_ = 0, lastCode_ = 0;
    bool based_ = false;
    double firstTime_ = 0, lastPairTime_ = 0;
    std::uint64_t pairs_ = 0;
};

// The pairs of a block and their marks (1: a sample's own pair). Throws
// DamagedBlock when the data does not inflate, its sizes do not agree with
// head, or what it holds is not a block.
void decodeBlock(const BlockHead &head, std::span<const unsigned char> data,
                 std::vector<double> &pairs, std::vector<unsigned char> &ends);

// The most pairs a block holds (a stored count above it is damage).
constexpr std::uint64_t kMaxBlockPairs = std::uint64_t{1} << 26;

}  // namespace record::store
