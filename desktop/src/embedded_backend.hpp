// The supervisor's starter for the real embedded core service.
#pragma once

#include "desktop/src/supervisor.hpp"

namespace quill::desktop {

BackendStarter embedded_backend_starter();

} // namespace quill::desktop
