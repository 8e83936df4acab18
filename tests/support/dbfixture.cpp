/*
 * Connects the process to the shared test database once, however many tests ask, through a
 * configuration written under a temporary root.
 */
#include "common/db/db.hpp"
#include "servers.hpp"

#include <cstdlib>
#include <mutex>

namespace nv::testsupport {

void ConnectSharedDb() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Static, so the folder outlasts this call.
        static TempDir root;
        auto& db = SharedFerretDb();
        WriteFile(root.Path() + "/etc/nvserver.conf",
                  R"({"db":"127.0.0.1","db-port":)" + std::to_string(db.Port()) + "}");
        ::setenv("NV_ROOT", root.Path().c_str(), 1);
        common::db::Connect();
    });
}

}  // namespace nv::testsupport
