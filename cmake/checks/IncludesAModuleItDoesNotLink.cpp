// Compiled by the test Build.ModuleSeesOnlyWhatItLinks with the include path of the foundation
// module alone: the first header is found, the second must not be.
#include "foundation/Base64.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
