#pragma once
// The analysis a failed command's output gets before the model sees it: the
// noise pruner and the trace pipeline of the trace library, the repair
// kernel's failure frame and the text search for the failing function's
// definitions. `tools::enrich_command_output` takes them as plain functions so
// the tools module stays free of those modules; this is the one place they
// are put together.
//
// Thread-safety: the functions keep no state and may run on any thread.
#include "tools/enrich.hpp"

namespace brenwick::dispatcher {

const tools::FailureAnalysis& command_failure_analysis();

}  // namespace brenwick::dispatcher
