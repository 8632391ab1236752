// Costs of the per-sample path, without a tty: decoding reads of packets with and
// without conditioning, resynchronising on damaged bytes, handing samples out.
//   ./out/bench/bench/quelta_bench [--benchmark_filter=...]
// Counters: items_per_second is samples (or handed-out samples) per second;
// allocs/sample counts heap allocations inside the timed loop per sample.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

#include "count_allocations.h"
#include "internal.h"
#include "quelta.h"

// Every heap allocation of the process is counted, so a benchmark can show that
// its loop allocates nothing per sample.
namespace {
std::atomic<uint64_t> allocations{0};
}
void CountAllocation() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

constexpr int kSlot = 1;
constexpr int kReadBytes = quelta::kReadSize;

// A board's current over time: sleep at a few uA, wake-ups through the ranges of
// every averaging stage (tens, hundreds, thousands of uA, tens of mA), sudden
// drops into the discharge range, and a little noise everywhere. One period is
// 20,000 samples.
double ProfileUA(uint32_t i) {
    const uint32_t p = i % 20000;
    const double noise =
        static_cast<double>((i * 2654435761u) >> 22) / 1024.0 - 0.5;  // [-0.5, 0.5)
    if (p < 8000) return 3.2 + noise * 0.08;                          // sleep
    if (p < 9000) return 45.0 + noise * 4.0;                          // peripheral on
    if (p < 10000) return 150.0 + noise * 20.0;                       // into the discharge range
    if (p < 10050) return 60.0 + noise;                               // sudden drop: discharge
    if (p < 11000) return 700.0 + noise * 60.0;                       // radio listening
    if (p < 12000) return 3500.0 + noise * 400.0;                     // core running
    if (p < 13000) return 28000.0 + noise * 3000.0;                   // radio transmitting
    if (p < 13500) return 120000.0 + noise * 8000.0;                  // motor burst
    if (p < 13600) return 180.0 + noise * 10.0;                       // back to idle
    if (p < 13610) return -0.3;                                       // reverse current
    return 3.2 + noise * 0.08;
}

// Consecutive packets of the profile in this layout, times 1, 2, 3, ...
std::vector<uint8_t> Stream(uint32_t packetLen, uint32_t packets, uint32_t timeStep = 1) {
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(packetLen) * packets);
    for (uint32_t i = 0; i < packets; ++i) {
        const int32_t word = InvCurSwitchToUA(ProfileUA(i));  // as the instrument sends it
        const uint32_t t = (1 + i * timeStep) & 0x1FFFFFFFu;
        const uint32_t timeWord = t | (word < 0 ? 0x20000000u : 0u);
        const uint32_t m = static_cast<uint32_t>(word < 0 ? -word : word);
        uint8_t p[16] = {};
        for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(timeWord >> (8 * k));
        const uint32_t at = packetLen - 4;  // the current field sits just before the checksum
        for (int k = 0; k < 3; ++k) p[at + k] = static_cast<uint8_t>(m >> (8 * k));
        for (uint32_t k = 4; k < at; ++k) p[k] = static_cast<uint8_t>(k * 29 + i);  // ignored bytes
        for (uint32_t k = 0; k + 1 < packetLen; ++k)
            p[packetLen - 1] = static_cast<uint8_t>(p[packetLen - 1] + p[k]);
        bytes.insert(bytes.end(), p, p + packetLen);
    }
    return bytes;
}

// Sets the packet layout of every device: 8 bytes (current at 4) or 16 (at 12).
void UseLayout(uint32_t packetLen) {
    PacketDataLen = packetLen;
    PacketDataPos = packetLen == 16 ? 12 : 4;
}

// Gives slot kSlot a ring and a reset stream state without a tty.
struct BareSlot {
    std::vector<Sample> ring = std::vector<Sample>(quelta::kRingSize);
    uint8_t carry[quelta::kCarrySize] = {};
    BareSlot(uint32_t packetLen, int type, int noiseLevel, bool discharge, bool tableA) {
        Init();
        UseLayout(packetLen);
        SampleModePriority = tableA ? 0 : 2;  // type 0 takes table A unless priority is 2
        DeviceRecord &d = QueltaDev[kSlot];
        d.samples = ring.data();
        d.carryBuf = carry;
        d.type = static_cast<uint8_t>(type);
        Filter_Init(kSlot, type);
        d.writePos = 0;
        d.recvCount = 0;
        d.lastRawTime = 0;
        d.timeOffset = 0;
        d.carryLen = 0;
        SetNoiseRestrain(noiseLevel);
        SetDisChargeEnable(discharge ? 1 : 0);
    }
    ~BareSlot() {
        QueltaDev[kSlot].samples = nullptr;
        QueltaDev[kSlot].carryBuf = nullptr;
        Init();
        UseLayout(8);
    }
};

// Feeds a long stream to the decoder in reads of kReadBytes, round and round.
void DecodeReads(benchmark::State &state, std::span<const uint8_t> stream) {
    const size_t reads = stream.size() / kReadBytes;
    size_t next = 0;
    const uint64_t before = QueltaDev[kSlot].recvCount;
    const uint64_t allocsBefore = allocations.load();
    for (auto _ : state) {
        if (QueltaDev[kSlot].writePos > quelta::kRingSize - 300) QueltaDev[kSlot].writePos = 1;
        DataHandleEx(kSlot, stream.data() + next * kReadBytes, kReadBytes);
        next = next + 1 == reads ? 0 : next + 1;
    }
    const uint64_t allocs = allocations.load() - allocsBefore;
    const auto samples = static_cast<double>(QueltaDev[kSlot].recvCount - before);
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.SetBytesProcessed(state.iterations() * kReadBytes);
    state.counters["allocs/sample"] = samples > 0 ? static_cast<double>(allocs) / samples : 0.0;
}

enum Conditioning { kOff, kAllTableA, kAllTableB };

// Args: packet length (8 or 16), conditioning.
void BM_Decode(benchmark::State &state) {
    const auto len = static_cast<uint32_t>(state.range(0));
    const auto cond = static_cast<Conditioning>(state.range(1));
    BareSlot slot(len, 0, cond == kOff ? 0 : 2, cond != kOff, cond == kAllTableA);
    const auto stream = Stream(len, 40000);
    DecodeReads(state, stream);
    state.SetLabel(cond == kOff         ? "conditioning off"
                   : cond == kAllTableA ? "all on, table A"
                                        : "all on, table B");
}
BENCHMARK(BM_Decode)
    ->ArgNames({"len", "cond"})
    ->ArgsProduct({{8, 16}, {kOff, kAllTableA, kAllTableB}});

// One byte in 100 is damaged; the decoder drops the packets it breaks and resynchronises.
void BM_DecodeDamaged(benchmark::State &state) {
    const auto len = static_cast<uint32_t>(state.range(0));
    BareSlot slot(len, 0, 2, true, false);
    auto stream = Stream(len, 40000);
    for (size_t i = 37; i < stream.size(); i += 100) stream[i] ^= 0x5A;
    DecodeReads(state, stream);
}
BENCHMARK(BM_DecodeDamaged)->ArgName("len")->Arg(8)->Arg(16);

// Resynchronisation cost: reads of bytes that never form a packet.
void BM_DecodeGarbage(benchmark::State &state) {
    BareSlot slot(8, 0, 0, false, false);
    std::vector<uint8_t> bytes(kReadBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    for (auto _ : state) DataHandleEx(kSlot, bytes.data(), static_cast<int>(bytes.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeGarbage);

// Handing out samples through an opened device (its tty stays quiet): each call
// hands out one sample as one pair per device time unit of its gap.
// Arg: the gap in device time units.
void BM_GetCurrent(benchmark::State &state) {
    const auto gap = static_cast<uint32_t>(state.range(0));
    int master = -1, slave = -1;
    char name[64];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    Init();
    SetDisChargeEnable(0);
    const int h = OpenPort(name);
    if (h < 0) {
        state.SkipWithError("OpenPort failed");
        return;
    }
    constexpr uint32_t kBatch = kReadBytes / 8;
    const auto stream = Stream(8, 1u << 16, gap);
    size_t next = 0;
    int count = 0;
    int64_t calls = 0, pairs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard<std::mutex> guard(quelta::Runtime[h].lock);
            quelta::StoreRelaxed(QueltaDev[h].state, static_cast<uint8_t>(StateStreaming));
            if (QueltaDev[h].writePos > quelta::kRingSize - 300) {
                QueltaDev[h].writePos = 1;
                QueltaDev[h].readPos = 1;
            }
            DataHandleEx(h, stream.data() + next * kReadBytes, kReadBytes);
            next = (next + 1) % (stream.size() / kReadBytes);
        }
        state.ResumeTiming();
        for (uint32_t i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(GetCurrent(h, &count));
            pairs += count / 2;
        }
        calls += kBatch;
    }
    state.SetItemsProcessed(calls);
    // Shown in seconds per pair ("3.2n" is 3.2 ns).
    state.counters["time/pair"] = benchmark::Counter(
        static_cast<double>(pairs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["pairs/call"] =
        calls > 0 ? static_cast<double>(pairs) / static_cast<double>(calls) : 0.0;
    ClosePort(h);
    close(master);
    close(slave);
}
BENCHMARK(BM_GetCurrent)->ArgName("gap")->Arg(1)->Arg(8);

void BM_EncodeDecode(benchmark::State &state) {
    double x = 0.0;
    for (auto _ : state) {
        x += 0.37;
        if (x > 5000.0) x = -5000.0;
        benchmark::DoNotOptimize(CurSwitchToUA(InvCurSwitchToUA(x)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecode);

}  // namespace

BENCHMARK_MAIN();
