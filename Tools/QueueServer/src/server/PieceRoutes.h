// The routes of uploads in pieces (docs/queue-protocol.md, "Uploads in pieces"): open a list,
// add its entries, send a piece, assemble. Only a server whose storage holds contents once and
// can assemble pieces has them.
#pragma once

#include <functional>
#include <string>

#include <httplib.h>

namespace velqel {

class PieceLists;
class Storage;

// Adds the routes to `http`; `lists` must outlive the server. `linkAuthority` gives the
// "<host>:<port>" that a finished file's link names for a request.
void AddPieceRoutes(httplib::Server& http, PieceLists& lists, Storage& storage,
                    std::function<std::string(const httplib::Request&)> linkAuthority);

}  // namespace velqel
