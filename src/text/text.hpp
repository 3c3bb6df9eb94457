// Public API of the text module: tokenizer, case mapping, ASCII folding, term
// normalisation and the typo index.
#pragma once

#include "text/ascii_fold.hpp"
#include "text/case_mapping.hpp"
#include "text/symspell_index.hpp"
#include "text/term_normalizer.hpp"
#include "text/tokenizer.hpp"
