// Public API of the stemming module: custom stemming dictionaries and Snowball stems.
#pragma once

#include "stemming/snowball_stemmer.hpp"
#include "stemming/stemming_registry.hpp"
