#pragma once
// Thread-safety: everything here may be called from any thread.
//
// One mutex serialises every write to the terminal (cards, console lines,
// spinner frames, mode switches) so a spinner tick never lands in the middle
// of another line. Hold it only around the write itself; never call spinner
// operations while holding it (spinners take their own lock first, then this).
#include <mutex>
#include <string_view>

namespace brenwick::tui {

// Process-wide and never destroyed, so exit paths may still take it.
std::timed_mutex& terminal_output_mutex();

// Each writes under the mutex as one unit; false when the stream failed.
// The *_line forms append a line feed. Writing to standard error first
// flushes standard output so the two keep their order in a shared file.
bool write_stdout(std::string_view bytes);
bool write_stdout_line(std::string_view line);
bool write_stderr_line(std::string_view line);
// Flushes standard output under the mutex; false (and the reason kept for
// `first_stdout_failure`) when the stream failed.
bool flush_stdout();

// The errno of the first write to standard output through these writers that
// failed, 0 when none did (or the failure left no reason). Kept because stdio
// may drop the reason before the process checks its output at the end.
int first_stdout_failure();

}  // namespace brenwick::tui
