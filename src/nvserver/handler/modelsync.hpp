#pragma once
#include "common/websrv/context.hpp"

namespace nv::nvserver::handler {

// POST /iot/model/sync: replaces the model folder with a fresh clone of the "model-repo"
// repository and updates the catalogue from its model files. Syncs run one at a time.
void SyncModel(common::websrv::Context& c);

}  // namespace nv::nvserver::handler
