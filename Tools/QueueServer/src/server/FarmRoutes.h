// The farm's routes (docs/farm.md, "Endpoints"): workers claim tasks and report on them, a host
// or the page asks what became of a job and cancels it. Only a server that runs a farm has them.
#pragma once

#include <httplib.h>

namespace velqel {

class Farm;

// Adds the farm's routes to `http`; `farm` must outlive the server.
void AddFarmRoutes(httplib::Server& http, Farm& farm);

}  // namespace velqel
