// Public API of the builder module: a batch of typed documents becomes a searchable segment.
#pragma once

#include "builder/build_pool.hpp"
#include "builder/build_segment.hpp"
#include "builder/build_timing.hpp"
#include "builder/merge.hpp"
#include "builder/partial_index.hpp"
#include "builder/prefix_build.hpp"
#include "builder/segment_finish.hpp"
#include "builder/typo_vocabulary.hpp"
