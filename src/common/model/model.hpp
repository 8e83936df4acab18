#pragma once
// Stored records shared by several packages, with their storage functions.
#include "common/model/app.hpp"
#include "common/model/scenario.hpp"
