// The schema module's public header: schema records, runtime tables, typed documents and
// their JSON forms.
#pragma once

#include "schema/auto_fields.hpp"
#include "schema/field_def.hpp"
#include "schema/field_mapping.hpp"
#include "schema/field_type.hpp"
#include "schema/field_value.hpp"
#include "schema/flatten.hpp"
#include "schema/json_limits.hpp"
#include "schema/language.hpp"
#include "schema/runtime_schema.hpp"
#include "schema/schema_def.hpp"
#include "schema/schema_description.hpp"
#include "schema/schema_reader.hpp"
#include "schema/typed_document.hpp"
