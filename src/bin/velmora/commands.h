// The branches of the command tree. Each is built in the file of its name, beside its handlers.
#pragma once

#include "command.h"

namespace velmora {

// clang-format off
namespace cmd_imagefs { Command build(); }
namespace cmd_manifest { Command build(); }
namespace cmd_blob { Command build(); }
namespace cmd_image { Command build(); }
namespace cmd_active { Command build(); }
namespace cmd_queue { Command build(); }
namespace cmd_export { Command build(); }
namespace cmd_vif { Command build(); }
namespace cmd_vmf { Command build(); }
// clang-format on

}  // namespace velmora
