// The farm's routes (docs/farm.md, "Endpoints"): workers claim tasks and report on them, a host
// or the page asks what became of a job and cancels it. Only a server that runs a farm has them.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

namespace velqel {

class Farm;

// Adds the farm's routes to `http`; `farm` must outlive the server. `linkAuthority` gives the
// "host:port" that the links of an answer to a request name (where it reached the server).
void AddFarmRoutes(httplib::Server& http, Farm& farm,
                   std::function<std::string(const httplib::Request&)> linkAuthority);

}  // namespace velqel
