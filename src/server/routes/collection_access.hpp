// Moved to server/collection_access.hpp; kept while route files still include it here.
#pragma once

#include "server/collection_access.hpp"
