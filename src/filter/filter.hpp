// The filter module's public API: the filter tree, its parser, phrase matching, and
// evaluation over segments, per segment document and per typed document.
#pragma once

#include "filter/deferred_filter.hpp"
#include "filter/document_match.hpp"
#include "filter/eval_geo.hpp"
#include "filter/field_lookup.hpp"
#include "filter/filter_node.hpp"
#include "filter/filter_value.hpp"
#include "filter/leaf_ops.hpp"
#include "filter/lexer.hpp"
#include "filter/parser.hpp"
#include "filter/phrase_match.hpp"
#include "filter/segment_eval.hpp"
