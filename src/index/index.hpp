// The index module's public header: the document store, sort, filter, geo and reference
// indexes, facet counting, the index segment and bundle, and index memory accounting.
#pragma once

#include "index/bool_filter_index.hpp"
#include "index/dense_bitmaps.hpp"
#include "index/doc_column.hpp"
#include "index/doc_store.hpp"
#include "index/facet_counts.hpp"
#include "index/filter_indexes.hpp"
#include "index/geo_index.hpp"
#include "index/id_map.hpp"
#include "index/index_bundle.hpp"
#include "index/index_segment.hpp"
#include "index/inverted_index.hpp"
#include "index/memory_breakdown.hpp"
#include "index/memory_sampler.hpp"
#include "index/numeric_filter_index.hpp"
#include "index/reference_index.hpp"
#include "index/sort_index.hpp"
#include "index/string_filter_index.hpp"
#include "index/text_spill.hpp"
#include "index/vector_slot.hpp"
