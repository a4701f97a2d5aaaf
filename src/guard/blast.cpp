/*
 * Defines the check for untested high-blast edits so that it ignores its arguments and adds no
 * findings to a scan.
 */
#include "guard/git_exec.hpp"
#include "guard/scan.hpp"

namespace brenwick::guard::detail {

std::vector<GuardFinding> untested_high_blast_findings(BlobReader&, const std::filesystem::path&,
                                                       const std::filesystem::path&, const std::vector<DiffFile>&,
                                                       bool) {
    return {};
}

}  // namespace brenwick::guard::detail
