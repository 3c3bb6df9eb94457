// The config module's public API: command line, configuration resolution, value syntax.
#pragma once

#include "config/app_config.hpp"
#include "config/cli_args.hpp"
#include "config/socket_address.hpp"
#include "config/value_syntax.hpp"
