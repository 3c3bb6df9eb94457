// Public API of the synonyms module.
#pragma once

#include "synonyms/synonym_registry.hpp"
#include "synonyms/synonym_set.hpp"
