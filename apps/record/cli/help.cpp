#include <string>

#include "endpoints.hpp"
#include "exit_status.hpp"
#include "options.hpp"
#include "registry.hpp"

namespace record {

namespace {

constexpr std::string_view kHead =
    R"(quelta-record - record the current a board draws, through a quelta instrument

Usage:
  quelta-record [--port PATH]... [--duration TIME | --samples N] [--split TIME]
                [-o FILE.csv] [--plot FILE.svg [--log]] [--raw FILE.csv]
                [--stats FILE.csv [--every TIME]] [--sigrok FILE.sr]
                [--json FILE.json]
                [--trigger-above UA | --trigger-below UA [--pre TIME]]
                [--supply VOLTS] [--time device|utc|epoch|seconds]
                [--type T] [--mode M] [--voltage V] [--power on|off]
                [--noise-restrain 0|1|2] [--discharge on|off] [--tick SECONDS]
                [--reconnect] [--quiet]
                [--serve [ADDR:]PORT [--web-config FILE]]
  quelta-record --list
  quelta-record --recover FILE.sr
  quelta-record --version [--port PATH]...
  quelta-record --help

Records the (time, current) pairs of instruments on USB serial ports - or of
the built-in simulated instrument when no --port is given - until the duration or
the sample count is reached, or Ctrl-C (SIGINT) or SIGTERM arrives; then stops the
instruments, closes the files and prints a summary per instrument: firmware, start
time, samples, duration, min / mean / max current and the charge drawn. A second
Ctrl-C quits at once.

Instrument:
  --port PATH              the instrument's serial port, e.g. /dev/ttyUSB0 or a
                           /dev/serial/by-id/ name. Give it once per instrument to
                           record several at once, each with outputs of its own.
                           Without it a simulated instrument on a pseudo-terminal
                           is recorded: a sleeping microcontroller at about 3 uA
                           with 12 mA bursts.
  --list                   list the serial ports that could hold an instrument
  --type T                 measurement type, 0 (default) or 1; always sent, first
  --mode M                 measurement mode, 0 to 3 for type 0, 0 to 2 for type 1
  --voltage V              output voltage setting, 0 to 118, sent as it is
  --power on|off           switch the instrument's output power
  --noise-restrain 0|1|2   sample conditioning: 0 none (default), 1 low-current
                           smoothing, 2 smoothing and staged averaging
  --discharge on|off       discharge compensation after sudden drops (default on;
                           the library applies it for type 0)
  --tick SECONDS           length of one device time unit, for durations and the
                           charge (default 0.00001: 10 us, the simulator's unit;
                           give your instrument's)
  --supply VOLTS           the voltage the board runs at: the summary and the JSON
                           add the energy drawn and the mean power
  The type (0 unless given) and the two conditioning switches are always sent,
  the type first; the mode, voltage and power only when given. Every instrument
  gets the same settings.

Recording:
  --duration TIME          stop this long (wall clock) after the first sample
  --samples N              stop after N samples of the instrument (each covers one
                           or more device time units)
                           With neither, recording runs until Ctrl-C.
  --split TIME             cut every output into parts of TIME of this machine's
                           clock, from the first sample: at each boundary every
                           file is finished, complete on its own (a CSV with its
                           header, a sigrok archive, a chart), and the next part
                           begins where the sample in progress ends, so no row
                           is lost or repeated. {part} in a name stands for the
                           part's number, 0001, 0002, ...; a name without it gets
                           -{part} before its extension (trace.csv gives
                           trace-0001.csv). A statistics window that spans a
                           boundary goes whole into the part in which it ends.
                           A device such as /dev/null is written whole.
  --reconnect              when an instrument's line goes (unplugged, a hub
                           reset), keep the outputs open, wait for the same
                           instrument to come back (the port as given, or the
                           ttyUSB/ttyACM port with the same USB serial number),
                           open it again with the same settings and go on.
                           Nothing is written for the gap; the time column goes
                           on by the host clock, the summary and the JSON list
                           each gap, and a sigrok output goes on in a new file
                           (NAME-2.sr, ...).
  A TIME is a number with a unit: 500ms, 2s, 10m, 1h or 1d; a bare number is
  seconds.
)";

constexpr std::string_view kTail =
    R"(  --time BASE              the time column of -o, --raw and --stats: device
                           (default: device time units, as the instrument
                           counts them), utc (this machine's clock, ISO 8601
                           UTC with microseconds: 2026-12-23T18:20:01.123456Z),
                           epoch (the same in seconds since 1970, with
                           microseconds) or seconds (since the recording's
                           first sample, of any instrument). Host time comes
                           from a fit of each instrument's clock (offset and
                           drift) to the moments its data arrived, on the
                           earliest arrivals, so several instruments and this
                           machine's own logs line up; the JSON report gives
                           each clock's drift and the fit's residual.
  --json FILE.json         write the summary as JSON: one object per instrument
                           and the totals (see the README for the fields); "-"
                           writes it to standard output
  --trigger-above UA       save nothing until the current first rises above UA
                           (from at or below it); then save from there on
  --trigger-below UA       the same for the first fall below UA (from at or above)
  --pre TIME               with a trigger: also save this much device time from
                           just before it (default 0)
                           With a trigger, --duration (device seconds) and
                           --samples count from the trigger, and the summary's
                           figures are those of what was saved.
  In the names given to -o, --plot, --raw, --stats and --sigrok, {n} stands for
  the instrument's number (1, 2, ... in the order of the --port options) and
  {port} for its port's file name (ttyUSB0; "sim" for the simulated instrument).
  With several --port options every such name must hold one of them, e.g.
  -o trace-{port}.csv, and none may be "-".
  -q, --quiet              no status line and no summary; errors are still shown
  --serve [ADDR:]PORT      serve the live figures over HTTP while recording: GET
                           /metrics in the Prometheus text format, GET / a live
                           chart of each instrument. PORT alone listens on
                           127.0.0.1 only; 0 takes a free port. The address
                           served is printed on standard error. With another
                           address (0.0.0.0: every interface) anyone who can
                           reach it can watch; nothing served changes the
                           instruments. On 127.0.0.1 only requests for this
                           machine's names are answered (Host 127.0.0.1:PORT
                           or localhost:PORT).
  --web-config FILE        TLS and basic authentication for --serve, in the
                           format Prometheus exporters take: tls_server_config
                           with cert_file and key_file, basic_auth_users with
                           bcrypt hashes (htpasswd -nB USER)
  --recover FILE.sr        build the sigrok session FILE.sr from FILE.sr.spool,
                           which a run that did not finish (killed with SIGKILL,
                           a power cut) left beside it; records nothing
  -h, --help               this text
  -V, --version            tool and library versions and the instrument's firmware
                           (the simulator's without --port)

Output:
  The summary goes to standard output, or to standard error when an output
  (-o -, --raw -, --stats -, --json -) takes standard output, which then carries
  nothing else; one output at most may take it. While standard error is a
  terminal a status line, cut to the terminal's width, shows the time elapsed
  and for each instrument the samples, the newest current and the mean; there is
  none when standard error is not a terminal. Each instrument's start is stamped
  with this machine's clock (UTC) when its start reply arrives.
  Every output hands what it holds to the system at least once a second and
  starts it on its way to the disk, so a run killed with SIGKILL loses at most
  the last second or two, a power cut the last few seconds: the CSV outputs
  keep their rows (the last one may be cut short), and a sigrok
  session's values wait in FILE.sr.spool until its archive is built at the end;
  --recover builds it from them. A run refuses a FILE.sr whose spool holds values.
  Min, mean and max are taken over the pairs, one per device time unit, so the
  mean is time-weighted; the charge is their sum times the tick. Where the time
  jumps by more than one unit (the instrument's clock jumped, or samples were
  lost) the summary reports the gaps. It also counts the samples lost (the
  recording fell a whole ring, 1,000,001 samples, behind) and the damaged stream
  bytes discarded; when either is above 0 a warning line says so (on standard
  error with --quiet). When the line goes away mid-run the recording stops at
  once (unless --reconnect), keeps what it took and exits with status 7; a full
  disk (6) and a reader of standard output that stops reading (8) end it the
  same way, with what was written kept and every other output finished. An
  instrument that fails ends its own recording; the others go on.
)";

// After the exit statuses.
constexpr std::string_view kExamples =
    R"(  With several instruments the status is that of the one that failed first;
  0 when every one recorded to its end.

Examples:
  quelta-record --duration 3 -o trace.csv --plot trace.svg
  quelta-record --port /dev/ttyUSB0 --samples 100000 -o - | gzip > sleep.csv.gz
  quelta-record --port /dev/ttyACM0 --power on --plot boot.svg --log
  quelta-record --port /dev/ttyUSB0 --port /dev/ttyUSB1 --duration 60 \
                -o board-{port}.csv --json run.json --supply 3.3
  quelta-record --trigger-below 100 --samples 9000 --stats sleep.csv --every 0.1
  quelta-record --port /dev/ttyUSB0 --port /dev/ttyUSB1 --time utc \
                --raw board-{n}.csv --json run.json
  quelta-record --list
  quelta-record --port /dev/ttyUSB0 --split 1h -o night.csv --sigrok night.sr
  quelta-record --recover night.sr
  quelta-record --serve 9471 --port /dev/ttyUSB0 -o sleep.csv
  quelta-record --port /dev/serial/by-id/usb-... --reconnect -o soak.csv
)";

}  // namespace

std::string helpText() {
    std::string text(kHead);
    for (const OutputKind &k : outputKinds()) text += k.help;
    text += kTail;
    text += "\nServed by --serve:\n" + endpointHelp();
    text += "\nExit status:\n" + exitStatusHelp();
    return text + std::string(kExamples);
}

}  // namespace record
