// Fuzz target for reading a damaged recording store: whatever the bytes, the
// reader gives what it holds or a StoreError, never a crash, a hang or a
// block whose pairs break its own row's counts.
//
// Input: byte 0 chooses what the rest is.
//   even   one block: 40 bytes of its row (groups and pairs as 32-bit counts
//          up to 4096, base time and code, the pair before it or none), then
//          its deflated data
//   odd    a whole store file, opened and read as --from reads it: the
//          instruments, gaps, counts and clock, every block, and the figures
//          of the whole span from the summaries
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec.hpp"
#include "reader.hpp"

using namespace record::store;

namespace {

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

template <class T>
T take(const uint8_t *&p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

void block(const uint8_t *data, size_t size) {
    if (size < 40) return;
    const uint8_t *p = data;
    BlockHead head;
    head.groups = take<uint32_t>(p) % 4097;
    head.pairs = take<uint32_t>(p) % 4097;
    head.baseTime = take<int64_t>(p);
    head.baseCode = take<int64_t>(p);
    const double prevTime = take<double>(p);
    const double prevCurrent = take<double>(p);
    if (!std::isnan(prevTime)) head.prev = PairPoint{prevTime, prevCurrent};
    std::vector<double> pairs;
    std::vector<unsigned char> ends;
    try {
        decodeBlock(head, {p, size - 40}, pairs, ends);
    } catch (const DamagedBlock &) {
        return;
    }
    CHECK(ends.size() == head.pairs && pairs.size() == 2 * ends.size());
}

void file(const uint8_t *data, size_t size) {
    static const std::string path =
        std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
        "/fuzz_store-" + std::to_string(::getpid()) + ".qrec";
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    try {
        StoreReader reader(path);
        reader.closedCleanly();
        for (const StoredInstrument &i : reader.instruments()) {
            const int id = i.info.id;
            reader.gaps(id);
            reader.counts(id);
            reader.clock(id);
            const auto span = reader.span(id);
            if (!span) continue;
            uint64_t pairs = 0;
            reader.forEachBlock(
                id, span->first, span->second,
                [&](const std::vector<double> &p, const std::vector<unsigned char> &e) {
                    CHECK(p.size() == 2 * e.size());
                    pairs += e.size();
                    return pairs < (uint64_t{1} << 24);
                });
            if (std::isfinite(span->first) && std::isfinite(span->second))
                windowFigures({&reader}, id, span->first, span->second + 1);
        }
    } catch (const StoreError &) {
    }
    std::remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0)
        block(data + 1, size - 1);
    else
        file(data + 1, size - 1);
    return 0;
}
