// Linked into every test program (see private_state_dir.hpp).
#include "support/private_state_dir.hpp"

namespace {

[[maybe_unused]] ::testing::Environment* const kPrivateFolders =
    ::testing::AddGlobalTestEnvironment(new brenwick::testing::PrivateStateDir);

}  // namespace
