#pragma once

#include <QtGlobal>

#include <functional>
#include <string>
#include <vector>

// What the figure programs share: the clock, the paired measurement, the
// lines they print, and the way they run inside the application's event loop.
namespace bench {

// Milliseconds on the monotonic clock.
double nowMs();
double median(std::vector<double> values);

struct PairedFigure {
    double ratio = 0;     // median of the pairs' ratios ours / reference
    double ours = 0;      // median of our runs
    double reference = 0; // median of the reference runs
};

// Runs ours and the reference side by side, pairs times, the one that goes
// first alternating from pair to pair so that neither always finds the caches
// the way the other left them. Each function returns what it measured.
PairedFigure measurePairs(int pairs, const std::function<double()> &ours,
                          const std::function<double()> &reference);

// The same with each run made of steps: within a pair, ours and the
// reference alternate step by step (which goes first alternating too), and
// each side's steps are summed. For runs long enough that the load of the
// machine drifts within one of them.
PairedFigure measureInterleavedPairs(int pairs, int steps, const std::function<double(int step)> &ours,
                                     const std::function<double(int step)> &reference);

// The figure lines, on standard output and nothing else there:
//   NAME: ratio R (ours A, reference B)
//   NAME: value V UNIT
void printRatio(const std::string &name, const PairedFigure &figure);
void printValue(const std::string &name, double value, const std::string &unit, int decimals = 1);
// A detail of a run (tree shapes, raw samples), on standard error.
void note(const std::string &text);

// Runs body from inside a top-level event loop (loop level 1, as the
// application's own loop), and returns once body has called finish.
void runInTopLevelLoop(const std::function<void(const std::function<void()> &finish)> &body);
// From the event loop: calls then(true) once condition holds, checking every
// pollMs, or then(false) after timeoutMs.
void whenTrue(const std::function<bool()> &condition, const std::function<void(bool)> &then, int timeoutMs,
              int pollMs = 1);
// From the event loop: calls then after ms.
void after(int ms, const std::function<void()> &then);

// A child run to its end with standard output and error thrown away; the
// milliseconds it took from spawn to exit, or a negative value when it could
// not run or failed.
double runToEnd(const std::vector<std::string> &argv);
// A child started with its standard error read and its standard output
// thrown away, until its standard error says marker; then it is sent SIGTERM
// and reaped. The milliseconds from spawn to the marker, or a negative value
// when it could not run, ended or took longer than timeoutMs first. seen, when
// given, gets what it wrote on standard error meanwhile. environment is the
// child's whole environment, or null for this process's own.
double msUntilErrorSays(const std::vector<std::string> &argv, const std::vector<std::string> *environment,
                        const std::string &marker, double timeoutMs, std::string *seen = nullptr);
// The same, until done says so: asked with what the child wrote to its
// standard error so far, whenever it writes and at least every lookEveryMs
// (never, for -1).
// child, when given, gets the child's process id as soon as it runs.
double msUntil(const std::vector<std::string> &argv, const std::vector<std::string> *environment,
               const std::function<bool(const std::string &errorSoFar)> &done, double timeoutMs,
               std::string *seen = nullptr, int lookEveryMs = -1, long *child = nullptr);
// The full path of a program found on PATH, or empty.
std::string findProgram(const std::string &name);
// The resident memory of process pid, in KiB; negative when it cannot be read.
long residentKiB(qint64 pid);

// Replaces the whole content of path with one write, as an editor's plain save
// does; false when that failed.
bool writeFile(const std::string &path, const std::string &content);

} // namespace bench
