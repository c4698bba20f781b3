#pragma once
// The status page's routes on the diagnostics server: GET only, so nothing on
// it can change the driver or a PLC.
#include <memory>

namespace httplib {
class Server;
}

namespace runtime {
class Metrics;
}

namespace runtime::status {

class Board;

// "/" (overview), "/device?table=&id=", their style and script, and the JSON
// they poll: "/api/status" and "/api/device?table=&id=" (which keeps the
// device watched). Without a board there is nothing to show and no route.
void AddStatusPages(httplib::Server& server, const std::shared_ptr<Board>& board,
                    const std::shared_ptr<Metrics>& metrics);

}  // namespace runtime::status
