// Costs of the per-sample path: decoding a read, conditioning, handing samples out.
//   ./build/bench/quelta_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "internal.h"
#include "quelta.h"

namespace {

constexpr int kSlot = 1;

// A full read of 8-byte packets: 256 packets at consecutive times, a few uA
// in thousandths form with small steps, as a sleeping board draws.
std::vector<uint8_t> StreamRead(uint32_t firstTime) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t t = firstTime + i;
        const uint32_t m = 0x800000u | (3000u + (i * 37u) % 400u);
        uint8_t p[8] = {static_cast<uint8_t>(t),       static_cast<uint8_t>(t >> 8),
                        static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 24),
                        static_cast<uint8_t>(m),       static_cast<uint8_t>(m >> 8),
                        static_cast<uint8_t>(m >> 16), 0};
        for (int k = 0; k < 7; ++k) p[7] = static_cast<uint8_t>(p[7] + p[k]);
        bytes.insert(bytes.end(), p, p + 8);
    }
    return bytes;
}

// Gives slot kSlot a ring and a reset stream state without a tty.
struct BareSlot {
    std::vector<Sample> ring = std::vector<Sample>(quelta::kRingSize);
    uint8_t carry[quelta::kCarrySize] = {};
    BareSlot(int type, int noiseLevel, bool discharge) {
        Init();
        DeviceRecord &d = QueltaDev[kSlot];
        d.samples = ring.data();
        d.carryBuf = carry;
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
    }
};

void Decode(benchmark::State &state, int noiseLevel, bool discharge) {
    BareSlot slot(0, noiseLevel, discharge);
    const auto bytes = StreamRead(1);
    for (auto _ : state) {
        if (QueltaDev[kSlot].writePos > quelta::kRingSize - 300) QueltaDev[kSlot].writePos = 1;
        DataHandleEx(kSlot, bytes.data(), static_cast<int>(bytes.size()));
    }
    state.SetItemsProcessed(state.iterations() * 256);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
void BM_DecodeOnly(benchmark::State &state) {
    Decode(state, 0, false);
}
void BM_DecodeAllConditioning(benchmark::State &state) {
    Decode(state, 2, true);
}
BENCHMARK(BM_DecodeOnly);
BENCHMARK(BM_DecodeAllConditioning);

// Resynchronisation cost: a read of bytes that never form a packet.
void BM_DecodeGarbage(benchmark::State &state) {
    BareSlot slot(0, 0, false);
    std::vector<uint8_t> bytes(2048);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    for (auto _ : state) DataHandleEx(kSlot, bytes.data(), static_cast<int>(bytes.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeGarbage);

// Handing out samples one time unit apart, through an opened device.
void BM_GetCurrent(benchmark::State &state) {
    int master = -1, slave = -1;
    char name[64];
    openpty(&master, &slave, name, nullptr, nullptr);
    Init();
    SetDisChargeEnable(0);
    const int h = OpenPort(name);
    if (h < 0) {
        state.SkipWithError("OpenPort failed");
        return;
    }
    uint32_t t = 1;
    int count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard<std::mutex> guard(quelta::Runtime[h].lock);
            quelta::StoreRelaxed(QueltaDev[h].state, static_cast<uint8_t>(StateStreaming));
            const auto bytes = StreamRead(t);
            if (QueltaDev[h].writePos > quelta::kRingSize - 300) {
                QueltaDev[h].writePos = 1;
                QueltaDev[h].readPos = 1;
            }
            DataHandleEx(h, bytes.data(), static_cast<int>(bytes.size()));
        }
        t += 256;
        state.ResumeTiming();
        for (int i = 0; i < 256; ++i) benchmark::DoNotOptimize(GetCurrent(h, &count));
    }
    state.SetItemsProcessed(state.iterations() * 256);
    ClosePort(h);
    close(master);
    close(slave);
}
BENCHMARK(BM_GetCurrent);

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
