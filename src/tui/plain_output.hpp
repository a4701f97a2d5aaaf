#pragma once
// The process-wide plain-output flag. The entry point sets it once at start-up
// (--json, a quiet one-shot run, or standard input not a terminal); while it is
// set nothing animates on the terminal and no terminal mode is touched.
//
// Thread-safety: an atomic flag; read from any thread (spinner ticks, exit
// clean-up, signal paths). It is set before any worker thread starts, so
// readers never see it change in the middle of a run.

namespace brenwick::tui {

bool plain_output();
void set_plain_output(bool on = true);

}  // namespace brenwick::tui
