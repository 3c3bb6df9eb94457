// The filter module's public API: the filter tree, its parser and phrase matching.
#pragma once

#include "filter/field_lookup.hpp"
#include "filter/filter_node.hpp"
#include "filter/filter_value.hpp"
#include "filter/lexer.hpp"
#include "filter/parser.hpp"
#include "filter/phrase_match.hpp"
