/*
 * quelta: host library for current-measurement instruments on USB serial ports.
 *
 * Conventions
 * - Currents are doubles in microamperes (uA). Times are device time units: the
 *   instrument's 29-bit timestamp unwrapped into a 64-bit count.
 * - A device handle is the index of a slot in QueltaDev, 1 to 127. OpenPort
 *   hands out 1, 2, 3, ... and never reuses a handle while unused slots remain;
 *   once all 127 have been handed out it reuses the slot that was closed longest
 *   ago, cleared as for a new device (-1, with a message, while all 127 are open).
 *   Operations return 0 (or the handle) on success and -1 on failure; an
 *   invalid or closed handle gives -1, a null pointer, or NaN, and touches
 *   nothing. A call on a handle that another thread closes either runs against
 *   the open device or sees a closed handle: ClosePort waits for the calls
 *   inside to return before it frees anything or closes the descriptor.
 * - A port is for one program at a time: OpenPort locks it (flock) and makes it
 *   exclusive (TIOCEXCL), and fails, saying the port is in use, when another
 *   program holds it.
 * - A command whose frame cannot be written whole (the line is gone, or takes
 *   nothing for about a second) fails with -1; the setting it carries is stored
 *   all the same, and StopSample stops and releases its array all the same.
 * - Each device decodes its samples with the packet layout its own identity
 *   reply chose; PacketDataLen and PacketDataPos still follow the last kind 0
 *   reply of any device, for hosts that read them.
 * - A host that falls more than a ring (1,000,001 samples) behind loses the
 *   oldest samples, never gets one twice, out of order or torn: it goes on from
 *   the oldest sample still held, handed out alone at its own time, and
 *   GetDeviceStatus counts what was lost. readCount counts the samples handed
 *   out and those skipped, so readCount < recvCount still says that something
 *   waits.
 * - Arrays and texts returned by the library belong to it. The GetCurrent array
 *   stays valid until the next GetCurrent, StopSample or ClosePort on that
 *   device; the firmware text until ClosePort. Never free them.
 * - Threads: each open device has one reader thread inside the library (while
 *   devices with a wake-up budget stream, one more thread of the library reads
 *   all their lines instead, see SetWakeBudget). Call
 *   Init, OpenPort and the setters (SetType, SetMode, SetVoltage, SetPower,
 *   StartSample) from one host thread at a time, whatever the device: they share
 *   one command frame. GetCurrent, StartSample, StopSample and ClosePort on one
 *   device are called by one host thread at a time (StartSample resets what
 *   GetCurrent hands out). GetCurrentLast, GetFwVersion and the switch setters
 *   may be called from any thread.
 * - Only OpenPort prints, and only when it fails.
 */
#ifndef QUELTA_H
#define QUELTA_H

#include <stddef.h>
#include <stdint.h>

#if defined(QUELTA_BUILDING_LIBRARY)
#define QUELTA_API __attribute__((visibility("default")))
#else
#define QUELTA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Link state of a device slot (DeviceRecord.state). */
enum {
    StateIdle = 0,          /* fresh slot, never opened */
    StateAwaitIdentity = 1, /* reset; waiting for the identity reply */
    StateIdentified = 2,    /* identity reply taken */
    StateStarting = 3,      /* CmdStart sent; waiting for the start reply */
    StateStreaming = 4,     /* every read goes to the stream decoder */
    StateStopped = 5        /* CmdStop sent; only a start reply is taken */
};

/* Command codes, byte 0 of every 64-byte command frame. */
enum {
    CmdIdentify = 0x02, /* ask for the identity reply */
    CmdStart = 0x03,    /* byte 1 type, byte 2 mode */
    CmdStartAck = 0x04, /* acknowledge a start reply; the stream follows */
    CmdStop = 0x05,     /* stop the stream */
    CmdPower = 0x06,    /* byte 1 voltage, byte 2 on (1) / off (0), byte 3 mode */
    CmdVoltage = 0x09,  /* byte 1 voltage setting */
    CmdMode = 0x0A,     /* byte 1 mode */
    CmdType = 0x0B      /* byte 1 type, byte 2 0, byte 3 SampleModePriority */
};

/* One averaging stage of a device; also a row of the filter tables. */
typedef struct FilterStage {
    uint16_t window;    /* number of values averaged, 1 to 300 */
    uint32_t pos;       /* next index of values to write */
    uint32_t fill;      /* valid entries at the start of values */
    double values[300]; /* the window's currents, uA */
    double lower;       /* the stage takes currents at or above this, uA */
    double maxJump;     /* the stage takes a current only when its jump is below this, uA */
} FilterStage;

/* One ring entry. */
typedef struct Sample {
    int32_t raw;   /* current word (see CurSwitchToUA) */
    uint64_t time; /* device time */
} Sample;

/* The state of one device slot. Fields written by the reader thread are read by
 * the host only through the operations below. */
typedef struct DeviceRecord {
    char portName[16];           /* device path, NUL-terminated, at most 15 characters */
    int32_t fd;                  /* tty descriptor; 0 or less: the open failed */
    uint32_t baudRate;           /* 921600 */
    int32_t isOpen;              /* 1 once the tty was opened */
    uint8_t type;                /* measurement type set by SetType */
    uint8_t mode;                /* measurement mode set by SetMode */
    uint8_t voltage;             /* voltage setting set by SetVoltage */
    char *fwVersion;             /* firmware version: three characters and a NUL */
    Sample *samples;             /* ring of 1,000,001 samples */
    double *outBuf;              /* array last returned by GetCurrent */
    double lastOutTime;          /* time of the last sample handed out */
    double lastOutValue;         /* current of that sample, uA */
    int32_t writePos;            /* ring slot the decoder writes next */
    int32_t readPos;             /* ring slot GetCurrent reads next */
    uint64_t recvCount;          /* samples stored and conditioned since the last reset */
    uint64_t readCount;          /* samples handed out since the last reset */
    uint64_t timeOffset;         /* added to the 29-bit time for the wraps seen */
    uint64_t lastRawTime;        /* 29-bit time of the previous sample */
    uint32_t stageCount;         /* averaging stages in use, at most 6 */
    double filterStartThreshold; /* staged averaging applies below this, uA */
    FilterStage stages[6];       /* the averaging stages */
    double stageSum;             /* sum of the stage last used, uA */
    double stageMean;            /* mean of the stage last used, uA */
    double kalmanP;              /* low-current smoothing: error covariance */
    double kalmanPpred;          /* predicted covariance */
    double kalmanX;              /* estimate, uA */
    double kalmanK;              /* gain */
    double kalmanQ;              /* process noise */
    double kalmanR;              /* measurement noise */
    int32_t kalmanReset;         /* 1: the next value below 100 uA re-seeds the estimate */
    double disLast;              /* discharge compensation: reference current, uA */
    int32_t disActive;           /* 1 while a discharge episode runs */
    int32_t disCount;            /* samples adjusted in the running episode */
    int32_t carryLen;            /* bytes of an incomplete packet held for the next read */
    uint8_t *carryBuf;           /* room for 15 held-over bytes */
    uint8_t state;               /* link state, StateIdle to StateStopped */
    int32_t outCount;            /* doubles in the array behind outBuf */
} DeviceRecord;

/* Library-wide state. Hosts may read these and write the settings. */
QUELTA_API extern DeviceRecord QueltaDev[128];     /* the device slots, indexed by handle */
QUELTA_API extern int32_t SerialIndex;             /* slot the next OpenPort takes */
QUELTA_API extern int32_t TavikDevice;             /* device kind of the last identity reply */
QUELTA_API extern uint32_t PacketDataLen;          /* sample packet length: 8, or 16 after kind 0 */
QUELTA_API extern int32_t PacketDataPos;           /* offset of the current in a packet: 4 or 12 */
QUELTA_API extern uint32_t PacketDataLenCommon;    /* longest packet, 16 */
QUELTA_API extern uint8_t SampleModePriority;      /* 2: type 0 also uses table B */
QUELTA_API extern uint32_t A_FilterArryNum;        /* rows of table A in use */
QUELTA_API extern uint32_t B_FilterArryNum;        /* rows of table B in use */
QUELTA_API extern uint32_t A_FilterStartThreshold; /* table A: averaging below this, uA */
QUELTA_API extern uint32_t B_FilterStartThreshold; /* table B: averaging below this, uA */
QUELTA_API extern FilterStage A_FilterArry[6];     /* filter table A */
QUELTA_API extern FilterStage B_FilterArry[6];     /* filter table B */
QUELTA_API extern int32_t FilterEnable;            /* staged averaging and small-step hold on */
QUELTA_API extern int32_t FilterEgEnable;          /* low-current smoothing on */
QUELTA_API extern int32_t DisChargeEnable;         /* discharge compensation on */
QUELTA_API extern uint32_t CurDenoise;             /* small-step hold margin, uA; 0 = off */
QUELTA_API extern double DisDiff;                  /* discharge compensation amount, uA */
QUELTA_API extern char LibVer[5];                  /* library version text */
QUELTA_API extern uint8_t SendBuf[64];             /* command frame shared by the setters */

/* Host operations. */
QUELTA_API int Init(void);                  /* load the default switches and filter tables; 0 */
QUELTA_API const char *GetLibVersion(void); /* "1031" after Init, "" before */
/* Open an instrument by its device path, at most 15 characters (resolve a
 * /dev/serial/by-id link with realpath() first); its handle, or -1. After -1,
 * errno holds the cause: what open(2), the termios calls or pthread_create
 * gave (ENOENT, EACCES, ENOTTY for a file that is not a tty, ...), EBUSY for a
 * port that another program holds, ENAMETOOLONG for a longer path, EMFILE
 * while all 127 handles are open, ENOMEM, or EINVAL for a null path. */
QUELTA_API int OpenPort(const char *path);
QUELTA_API int ClosePort(int handle);               /* end the connection; the handle, or -1 */
QUELTA_API int SetType(int handle, int type);       /* type 1 or less; load its filter table */
QUELTA_API int SetMode(int handle, int mode);       /* mode 3 or less for type 0, else 2 or less */
QUELTA_API int SetVoltage(int handle, int voltage); /* voltage setting 118 or less */
QUELTA_API int SetPower(int handle, int on);        /* 1 on, 0 or negative off */
QUELTA_API int StartSample(int handle);             /* reset the stream and send CmdStart */
QUELTA_API int StopSample(int handle);              /* send CmdStop, release the result array */
/* Hand out the next sample as (time, uA) pairs, one per device time unit since
 * the previous one; *count gets the number of doubles. */
QUELTA_API const double *GetCurrent(int handle, int *count);
QUELTA_API double GetCurrentLast(int handle);    /* current of the newest sample, uA */
QUELTA_API const char *GetFwVersion(int handle); /* firmware version text */
QUELTA_API int SetNoiseRestrain(int level);      /* 0 off, 1 smoothing, 2 all filters */
QUELTA_API int SetDisChargeEnable(int enable);   /* discharge compensation on/off; 0 */

/* Internal steps, exported for tools and tests. */
QUELTA_API void DevReset(int handle);             /* reset stream, filter and link state */
QUELTA_API void SendBinSum(unsigned char *frame); /* complete bytes 62 and 63 of a frame */
QUELTA_API int SendData(int handle, const unsigned char *data, int length); /* write a frame */
QUELTA_API int SendData_Ex(int handle, unsigned char code); /* send a code-only frame */
QUELTA_API void *fun_thread(void *arg);              /* reader thread body; arg is the slot */
QUELTA_API void SerialPort_DataReceived(int handle); /* one read of the tty and its dispatch */
/* Decode stream bytes into the ring, conditioning every sample stored. */
QUELTA_API void DataHandleEx(int handle, const unsigned char *bytes, int count);
QUELTA_API int FilterAndSave(int handle, int slot);   /* condition ring slot in place; 0 */
QUELTA_API void Filter_Init(int handle, int type);    /* load the filter table for type */
QUELTA_API double kalmanFilter(int handle, double z); /* one smoothing step; the estimate */
QUELTA_API double CurDisCharge(int handle, double value, int slot);        /* discharge step */
QUELTA_API double CurSwitchToUA(int32_t word);                             /* current word to uA */
QUELTA_API int32_t InvCurSwitchToUA(double uA);                            /* uA to current word */
QUELTA_API uint32_t ulByteToU32(const unsigned char *bytes, uint32_t pos); /* little-endian */

/* Additions: batch reads, stream status with arrival stamps, waiting, a ready descriptor.
 *
 * These follow the conventions above. GetCurrentBatch belongs to the host
 * thread that calls GetCurrent (one at a time per device); GetDeviceStatus,
 * WaitCurrent and GetReadyFd may be called from any thread. A sample whose
 * pairs a batch has begun counts as handed out (readCount, readPos,
 * lastOutTime and lastOutValue move when its first pair is copied); the pairs
 * left of it come first from the next GetCurrentBatch, or are the whole result
 * of the next GetCurrent, so that a host may switch between the two at any
 * point and nothing is lost or repeated. */

/* Stream status of a device. Set size to sizeof(QueltaStatus) before the call:
 * the library fills no more than that many bytes and stores in size how many it
 * filled, so that fields added at the end later break no host. Counts are since
 * the last StartSample unless said otherwise. */
typedef struct QueltaStatus {
    uint32_t size;           /* in: sizeof(QueltaStatus); out: bytes filled */
    uint32_t state;          /* link state, StateIdle to StateStopped */
    int32_t lineGone;        /* 1 once the line hung up or failed; the device is gone */
    int32_t lineError;       /* errno of the failure, 0 for a hang-up */
    uint64_t received;       /* samples stored (recvCount) */
    uint64_t handedOut;      /* samples handed out */
    uint64_t waiting;        /* samples that can be handed out now */
    uint64_t lost;           /* samples overwritten in the ring before they were handed out */
    uint64_t bytesDiscarded; /* stream bytes dropped while resynchronising */
    uint64_t writeFailures;  /* command frames that could not be written, since OpenPort */
    uint32_t pendingPairs;   /* pairs of the sample begun last still to be handed out: a
                                GetCurrentBatch for that many ends at a sample's end */
    uint32_t reserved;       /* 0 */
    /* The arrival stamp of the latest read that stored samples (all 0 before
       the first): the host's clocks when the read returned, beside the device
       time of the last sample decoded from it. Delivery only ever delays a
       read, so the stamps with the least delay tie device time to host time
       best. A host that sees a sample in GetCurrent or GetCurrentBatch finds
       the stamp of its read, or a later one, here. */
    uint64_t stampDeviceTime; /* device time of that read's last sample */
    int64_t stampMonotonicNs; /* CLOCK_MONOTONIC at its arrival, ns */
    int64_t stampRealtimeNs;  /* CLOCK_REALTIME at the same moment, ns since 1970 UTC */
    uint64_t stamps;          /* reads stamped: a new value is a new stamp */
} QueltaStatus;

/* Copy up to maxPairs (time, uA) pairs, interleaved as in GetCurrent's array,
 * into pairs (room for 2 * maxPairs doubles): the pairs GetCurrent would hand
 * out, in the same order, bit for bit, as many samples as fit. Returns the
 * pairs copied (0: nothing waits), or -1 for an invalid handle, a null buffer
 * or maxPairs < 1. Allocates nothing. */
QUELTA_API int GetCurrentBatch(int handle, double *pairs, int maxPairs);
/* GetCurrentBatch that also marks where samples end: sampleEnds (room for
 * maxPairs bytes, or null) gets 1 for a pair that is a sample's own (the last
 * of its pairs, at the sample's time with its current exactly) and 0 for a pair
 * interpolated before it, so that a host can keep the samples alone. */
QUELTA_API int GetCurrentBatch_Ex(int handle, double *pairs, unsigned char *sampleEnds,
                                  int maxPairs);
/* Fill *status; 0, or -1 for an invalid handle, a null pointer or a size too
 * small for the fields up to lineError. */
QUELTA_API int GetDeviceStatus(int handle, QueltaStatus *status);
/* Block until at least minSamples samples wait (with a wake-up budget: and the
 * budget is met, see SetWakeBudget), the line is gone, the device is stopped
 * or closed, or timeoutMs passes (negative: no limit). Returns the
 * samples waiting, or -1 for an invalid handle or when the device is closed
 * while waiting. Uses no CPU while it waits. */
QUELTA_API int WaitCurrent(int handle, int minSamples, int timeoutMs);
/* A descriptor for poll, epoll and event loops: it becomes readable when
 * samples wait (with a wake-up budget: once the budget is met, see
 * SetWakeBudget), when the line is gone, or when the device is stopped with
 * samples waiting, and stays readable until the host has taken everything.
 * Once a GetCurrent, GetCurrentBatch or GetCurrentBatch_Ex that took the last
 * sample has returned, it is not readable (whatever the reader thread is doing
 * meanwhile): an event loop is never woken with nothing to take. It belongs to
 * the library until ClosePort: never read or close it. -1 for an invalid handle. */
QUELTA_API int GetReadyFd(int handle);

/* Additions: a wake-up budget.
 *
 * By default a host that waits (WaitCurrent, the ready descriptor) is woken as
 * soon as samples it can take have come, which at the line rate is about 1,300
 * times a second per device, and the device's reader thread wakes as often. A
 * host that only needs to hear of samples every few milliseconds says so with a
 * budget; the library then wakes it less often and reads the line less often
 * too (one thread reads the lines of every streaming device with a budget, on
 * a timer; the identity and start replies are still read as they arrive).
 * No sample is lost or delayed past the budget; GetCurrent, GetCurrentBatch and
 * GetDeviceStatus see the samples as soon as the line has been read. */

/* Wake the hosts of a device once samples samples wait or microseconds have
 * passed since the first of them arrived, whichever comes first: WaitCurrent
 * returns, and the ready descriptor becomes readable, only then, or at once
 * when the line goes or the device is stopped. WaitCurrent(h, n, t) with n at
 * or above samples returns when n wait, as without a budget. samples or
 * microseconds 0 (the default): no budget, a host is woken at every read that
 * brings samples. handle 0 sets the library-wide default that each device opened
 * after the call starts with (devices already open keep theirs). samples up to
 * 1,000,000, microseconds up to 10,000,000 (10 s); 0 on success, -1 for a
 * handle that is not open and not 0, values outside those ranges, or when the
 * library cannot start the thread that reads under budgets (the device then
 * goes on without one). May be called from any thread, at any time. */
QUELTA_API int SetWakeBudget(int handle, int samples, int microseconds);

#ifdef __cplusplus
}
#endif

#endif /* QUELTA_H */
