// Internal declarations shared by the library's modules. Nothing here is exported.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "quelta.h"

namespace quelta {

inline constexpr int kSlotCount = 128;
inline constexpr int kRingSize = 1000001;  // ring slots 0 to 1,000,000
inline constexpr int kReadSize = 2048;     // bytes per read of the tty
inline constexpr int kFrameSize = 64;      // every command frame
inline constexpr int kCarrySize = 15;      // longest packet (16) less one byte
inline constexpr int kMaxJoined = kCarrySize + kReadSize;
inline constexpr uint64_t kTimeWrap = 480000000;      // the instrument's time counter period
inline constexpr uint64_t kWrapTolerance = 60000000;  // a smaller step back is not a wrap

// Life of a slot as the implementation tracks it; DeviceRecord.isOpen stays 1
// after ClosePort, so "closed" lives here.
enum SlotLife : int { kNeverOpened = 0, kOpen = 1, kClosed = 2 };

// What a slot needs beyond its DeviceRecord.
struct SlotRuntime {
    // The reader thread holds `lock` while it reads and handles one read (reply
    // handling, decoding, conditioning). Host calls that rewrite what that handling
    // uses (DevReset, Filter_Init) take it too, so they never interleave with a
    // read's handling, and so do the input flushes of StartSample and StopSample,
    // so that bytes the reader found waiting are still there for its read. The
    // per-sample pipeline itself takes no lock.
    std::mutex lock;
    // One frame at a time on the tty: host threads and the reader thread both send.
    std::mutex writeLock;
    pthread_t thread{};
    bool hasThread = false;  // written by OpenPort and ClosePort only
    int wakeFd = -1;         // eventfd that ClosePort signals to end the reader
    std::atomic<int> life{kNeverOpened};
    std::atomic<bool> stop{false};      // set by ClosePort before it wakes the reader
    std::atomic<bool> lineGone{false};  // the device went away; the reader waits for ClosePort
    // Input flushes of the tty since OpenPort, counted under `lock`. A reader that
    // finds the count unchanged since its poll knows the bytes poll saw are there.
    std::atomic<uint32_t> flushes{0};
};

extern SlotRuntime Runtime[kSlotCount];

// Handle given out by OpenPort and not yet closed.
bool IsOpenHandle(int handle);
// Handle that indexes the slot table (1 to 127), open or not.
inline bool InTable(int handle) {
    return handle >= 1 && handle < kSlotCount;
}

// The reset of a slot's stream, filter and link state (DevReset's). The caller
// holds Runtime[handle].lock.
void ResetSlot(int handle);

// Discards the tty's unread input and counts the flush. The caller holds
// Runtime[handle].lock.
void FlushInput(int handle);

// Handles one read's bytes by the slot's link state, as the reader thread does.
// The caller holds Runtime[handle].lock.
void HandleRead(int handle, const unsigned char *buf, int count);

// Writes all of length bytes as one frame, retrying short writes and EINTR.
void WriteFrame(int handle, const unsigned char *data, int length);

template <class T>
inline T LoadRelaxed(T &v) {
    return std::atomic_ref<T>(v).load(std::memory_order_relaxed);
}
template <class T>
inline void StoreRelaxed(T &v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}
template <class T>
inline T LoadAcquire(T &v) {
    return std::atomic_ref<T>(v).load(std::memory_order_acquire);
}
template <class T>
inline void StoreRelease(T &v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_release);
}

// A ring slot's current word. The host's GetCurrent may read a slot that the
// reader thread rewrites after a full lap of the ring, so the word is accessed
// as a tear-free value.
inline int32_t LoadWord(DeviceRecord &d, int slot) {
    return std::atomic_ref<int32_t>(d.samples[slot].raw).load(std::memory_order_relaxed);
}
inline void StoreWord(DeviceRecord &d, int slot, int32_t word) {
    std::atomic_ref<int32_t>(d.samples[slot].raw).store(word, std::memory_order_relaxed);
}

}  // namespace quelta
