// The routes of `ovtrace serve` that hand out a recording of the export device converted on the
// host: as HDF5 and as one merged CSV (routes listed in http_api.h).
#ifndef OVTRACE_TOOL_DOWNLOAD_ROUTES_H
#define OVTRACE_TOOL_DOWNLOAD_ROUTES_H

#include "http_api.h"

namespace httplib {
class Server;
}
namespace sim {
class Controller;
}

namespace downloads {

// Adds GET /api/recordings/{name}.h5 and /api/recordings/{name}.merged.csv; settings name the
// export device and the symbols whose types and units the files carry. Both outlive the server.
void mount(httplib::Server& server, sim::Controller& ctl, const httpapi::Settings& settings);

}  // namespace downloads

#endif
