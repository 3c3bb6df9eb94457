// Moved to server/write_dispatch.hpp; kept while route files still include it here.
#pragma once

#include "server/write_dispatch.hpp"
